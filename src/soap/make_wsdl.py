#!/usr/bin/env python3
"""make_wsdl.py -- writes the service description of "urn:EnterpriseQEM" for standard SOAP clients.

The description soapcpp2 generates cannot express the answers without a
wrapper element, the combined weekday mask or the header element in no
namespace; this one does. It must follow qem_service.h: same element names,
order and types. Usage: make_wsdl.py <output file>.
"""
import sys

S='xsd:string'; U='xsd:unsignedInt'; D='xsd:long'; B='xsd:boolean'; I='xsd:int'
enums = {
 'parameter-type': ['MP-STRING','MP-NUMBER','MP-LIST','MP-EMAIL','MP-HOST','MP-FILENAME','MP-BOOLEAN','MP-MASTER','MP-IP','MP-URL','MP-PASSWORD','MP-DATE','MP-TIME','MP-HIDDEN','MP-COMBO'],
 'parameter-flags': ['READ-ONLY','READ-WRITE'],
 'configuration-flags': ['configuration-empty','configuration-na','configuration-avail'],
 'TaskPeriodicity': ['ONE-TIME','HOURLY','DAILY','WEEKLY','MONTHLY','USERDEFINED'],
 'TaskExecutionState': ['TASK-EXEC-SUCCESS','TASK-EXEC-FAILURE','TASK-EXEC-IN-PROGRESS','TASK-EXEC-NOT-TIME'],
 'soapProcessorType': ['soapprocessorTypeALL','soapprocessorTypeI386','soapprocessorTypeSPARC','soapprocessorTypeS390','soapprocessorTypePPC','soapprocessorTypeI386-64','soapprocessorTypeSPARC-64'],
 'soapLanguageID': ['soaplanguageIDALL','soaplanguageIDDE','soaplanguageIDEN','soaplanguageIDRU','soaplanguageIDJP','soaplanguageIDIT','soaplanguageIDES','soaplanguageIDFR','soaplanguageIDRO'],
 'soapPlatFormID': ['soapplatFormIDAll','soapplatFormIDWIN9X','soapplatFormIDWin','soapplatFormIDLinux-glibc22','soapplatFormIDLinux-glibc20','soapplatFormIDLinux-libc5','soapplatFormIDFreebsd','soapplatFormIDFreebsd-5','soapplatFormIDOpenbsd','soapplatFormIDOpenbsd-elf','soapplatFormIDSolaris','soapplatFormIDUnix'],
 'EMirroredProductsType': ['eMirroredProducts','eMirroredProductsRelease'],
}
R='*'  # repeated marker
# no-namespace complex types: (name, [(elem, type, repeated, optional)])
plain = {
 'StringArray': [('array',S,1)],
 'parameter-position': [('x',U,0),('y',U,0)],
 'Parameter': [('id',U,0),('type','parameter-type',0),('name',S,0),('label',S,0),('value',S,0),('help',S,0),('err',S,0),('flags','parameter-flags',0),('position','parameter-position',0),('listelements',S,0),('min-val',U,0),('max-val',U,0),('validation',S,0),('subsection',S,0)],
 'Section': [('parameters','Parameter',1),('name',S,0),('label',S,0),('help',S,0),('profileLabel',S,0)],
 'Configuration': [('sections','Section',1),('name',S,0),('flags','configuration-flags',0)],
 'VersionInfo': [('componentName',S,0),('version',S,0),('details',S,0),('progid',U,0)],
 'VersionInfoArray': [('array','VersionInfo',1)],
 'OSVersionInfo': [('id',U,0),('name',S,0)],
 'CommandParam': [('name',S,0),('value',S,0)],
 'Command': [('name',S,0),('parameters','CommandParam',1)],
 'Task': [('name',S,0),('id',U,0),('command','Command',0),('periodicity','TaskPeriodicity',0),('state','TaskExecutionState',0),('start',D,0),('lastRun',D,0),('username',S,0),('password',S,0),('entity-id',U,0),('userdefinedInterval',U,0),('userdefinedIntervalSeconds',U,0),('weekDays','WeekDays',0),('creationTime',D,0),('doCatchUp',B,0,'true'),('clienttimezoneoffset',I,0,'-1')],
 'TaskArray': [('array','Task',1)],
 'LogFile': [('owner',S,0),('name',S,0),('size',U,0),('date',D,0),('productid',U,0)],
 'LogFileArray': [('array','LogFile',1)],
 'ConfigurationResponse': [('return','Configuration',0)],
 'VersionInfoArrayResponse': [('return','VersionInfoArray',0)],
 'empty': [],
}
qem = {
 'MirroredProduct': [('name',S,0),('hozID',U,0),('displayName',S,0),('dirty',B,0),('lastUpdate',U,0)],
 'Product': [('name',S,0),('hozID',U,0),('productName',S,0),('displayName',S,0),('processortype','soapProcessorType',0),('languageid','soapLanguageID',0),('platformid','soapPlatFormID',0),('processor',S,0),('language',S,0),('platform',S,0)],
 'MirroredProductVersion': [('productName',S,0),('versionName',S,0),('version',S,0),('lastUpdate',U,0),('dirty',B,0)],
 'MirroredProductInfo': [('versions','QEM:MirroredProductVersion',1)],
 'AsyncData': [('m-asyncDataType',I,0)]+[('m-Param%d'%i,S,0) for i in range(1,10)],
}
ops = [
 ('initialize',[],'QEM:initializeResponse',[('sessionID','xsd:unsignedLong',0)]),
 ('initialize2',[('strPassword',S,0)],'QEM:initialize2Response',[('sessionID','xsd:unsignedLong',0)]),
 ('unInitialize',[],'empty',None),
 ('getVersionInfo',[],'VersionInfoArrayResponse',None),
 ('setConfig',[('c','Configuration',0)],'QEM:setConfigResponse',[('set',B,0)]),
 ('getConfig',[],'ConfigurationResponse',None),
 ('addProductByName',[('productName',S,0)],'empty',None),
 ('addProduct',[('productID',U,0)],'empty',None),
 ('removeProductByName',[('productName',S,0)],'empty',None),
 ('removeProduct',[('productID',U,0)],'empty',None),
 ('mergeProductList',[('packageIDs',U,1)],'empty',None),
 ('getUpdateSchedule',[],'Task',None),
 ('setUpdateSchedule',[('schedule','Task',0)],'empty',None),
 ('getAutoCommitPending',[],'QEM:getAutoCommitPendingResponse',[('pending',B,0)]),
 ('getCommitPending',[],'QEM:getCommitPendingResponse',[('pending',B,0)]),
 ('cancelPendingAutoCommit',[],'empty',None),
 ('getProducts',[],'QEM:getProductsResponse',[('products','QEM:Product',1)]),
 ('getAllProducts',[],'QEM:getAllProductsResponse',[('products','QEM:Product',1)]),
 ('getMirroredProducts',[('type','EMirroredProductsType',0)],'QEM:getMirroredProductsResponse',[('ret','QEM:MirroredProduct',1)]),
 ('getSelMirroredProducts',[('type','EMirroredProductsType',0)],'QEM:getSelMirroredProductsResponse',[('ret','QEM:MirroredProduct',1)]),
 ('getMirroredProductInfo',[('type','EMirroredProductsType',0),('productName',S,0)],'QEM:MirroredProductInfo',None),
 ('updateMirror',[],'empty',None),
 ('updateMirrorAsync',[],'empty',None),
 ('updateMirrorProduct',[('productName',S,0)],'empty',None),
 ('updateMirrorProductAsync',[('productName',S,0)],'empty',None),
 ('getAsyncData',[],'QEM:getAsyncDataResponse',[('ret','QEM:AsyncData',1)]),
 ('cancelUpdate',[],'empty',None),
 ('commitTestFiles',[],'empty',None),
 ('GetEnableScheduler',[],'QEM:GetEnableSchedulerResponse',[('enabled',B,0)]),
 ('SetEnableScheduler',[('enabled',B,0)],'empty',None),
 ('UpdateProduct',[],'empty',None),
 ('RestartQEM',[],'empty',None),
 ('GetFile',[('filename',S,0)],'QEM:GetFileResponse',[('file','xsd:base64Binary',0)]),
 ('GetLogFileList',[],'LogFileArray',None),
 ('getSubdirectories',[('name',S,0)],'StringArray',None),
 ('createDirectory',[('name',S,0)],'empty',None),
 ('sendTestEmail',[('server',S,0),('sender',S,0),('recipients',S,0),('user',S,0),('pass',S,0)],'empty',None),
 ('getIPAddresses',[],'StringArray',None),
 ('validateConfig',[('c','Configuration',0)],'empty',None),
 ('changePassword',[('oldPassword',S,0),('newPassword',S,0)],'empty',None),
 ('isUpdateRunning',[],'QEM:isUpdateRunningResponse',[('updateRunning',B,0)]),
]
assert len(ops)==41
def seq(members, ind):
    out=[ind+'<xsd:sequence>']
    for m in members:
        e,t,rep=m[:3]; dflt=m[3] if len(m)>3 else None
        a='minOccurs="0"'+(' maxOccurs="unbounded"' if rep else ' maxOccurs="1"')
        d=' default="%s"'%dflt if dflt else ''
        out.append(ind+'  <xsd:element name="%s" type="%s" %s%s/>'%(e,t,a,d))
    out.append(ind+'</xsd:sequence>')
    return out
L=[]
L.append('<?xml version="1.0" encoding="UTF-8"?>')
L.append('<!-- EnterpriseQEM.wsdl: service description of the management interface "urn:EnterpriseQEM". -->')
L.append('<wsdl:definitions name="EnterpriseQEM" targetNamespace="urn:EnterpriseQEM" xmlns:tns="urn:EnterpriseQEM" xmlns:QEM="urn:EnterpriseQEM" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:SOAP="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/">')
L.append('<wsdl:types>')
# Schema of the elements and types without namespace.
L.append('  <xsd:schema elementFormDefault="unqualified" attributeFormDefault="unqualified">')
L.append('    <xsd:import namespace="urn:EnterpriseQEM"/>')
for n,vals in enums.items():
    L.append('    <xsd:simpleType name="%s"><xsd:restriction base="xsd:string">'%n)
    for v in vals: L.append('      <xsd:enumeration value="%s"/>'%v)
    L.append('    </xsd:restriction></xsd:simpleType>')
L.append('    <!-- A day name, or the decimal number of a combined mask such as 127. -->')
L.append('    <xsd:simpleType name="WeekDays"><xsd:restriction base="xsd:string"/></xsd:simpleType>')
for n,m in plain.items():
    L.append('    <xsd:complexType name="%s">'%n)
    L+=seq(m,'      ')
    L.append('    </xsd:complexType>')
for n in ['empty','Task','StringArray','LogFileArray','ConfigurationResponse','VersionInfoArrayResponse']:
    L.append('    <xsd:element name="%s" type="%s"/>'%(n,n))
L.append('    <xsd:element name="userData" type="xsd:string"/>')
L.append('  </xsd:schema>')
# Schema of the service namespace; unprefixed type names refer to the schema above.
L.append('  <xsd:schema targetNamespace="urn:EnterpriseQEM" elementFormDefault="unqualified" attributeFormDefault="unqualified">')
L.append('    <xsd:import/>')
for n,m in qem.items():
    L.append('    <xsd:complexType name="%s">'%n)
    L+=seq(m,'      ')
    L.append('    </xsd:complexType>')
L.append('    <xsd:element name="MirroredProductInfo" type="QEM:MirroredProductInfo"/>')
for op,inp,resp,respm in ops:
    L.append('    <xsd:element name="%s"><xsd:complexType>'%op)
    L+=seq(inp,'      ')
    L.append('    </xsd:complexType></xsd:element>')
    if respm is not None:
        L.append('    <xsd:element name="%s"><xsd:complexType>'%resp.split(':')[1])
        L+=seq(respm,'      ')
        L.append('    </xsd:complexType></xsd:element>')
L.append('  </xsd:schema>')
L.append('</wsdl:types>')
L.append('<wsdl:message name="Header"><wsdl:part name="userData" element="userData"/></wsdl:message>')
for op,inp,resp,respm in ops:
    L.append('<wsdl:message name="%sRequest"><wsdl:part name="parameters" element="QEM:%s"/></wsdl:message>'%(op,op))
    L.append('<wsdl:message name="%sAnswer"><wsdl:part name="parameters" element="%s"/></wsdl:message>'%(op,resp))
L.append('<wsdl:portType name="EnterpriseQEMPortType">')
for op,_,_,_ in ops:
    L.append('  <wsdl:operation name="%s"><wsdl:input message="tns:%sRequest"/><wsdl:output message="tns:%sAnswer"/></wsdl:operation>'%(op,op,op))
L.append('</wsdl:portType>')
L.append('<wsdl:binding name="EnterpriseQEM" type="tns:EnterpriseQEMPortType">')
L.append('  <SOAP:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>')
for op,_,_,_ in ops:
    L.append('  <wsdl:operation name="%s"><SOAP:operation soapAction=""/>'%op)
    L.append('    <wsdl:input><SOAP:body parts="parameters" use="literal"/><SOAP:header message="tns:Header" part="userData" use="literal"/></wsdl:input>')
    L.append('    <wsdl:output><SOAP:body parts="parameters" use="literal"/><SOAP:header message="tns:Header" part="userData" use="literal"/></wsdl:output>')
    L.append('  </wsdl:operation>')
L.append('</wsdl:binding>')
L.append('<wsdl:service name="EnterpriseQEM"><wsdl:port name="EnterpriseQEM" binding="tns:EnterpriseQEM"><SOAP:address location="http://localhost:7050"/></wsdl:port></wsdl:service>')
L.append('</wsdl:definitions>')
open(sys.argv[1], 'w').write('\n'.join(L)+'\n')
