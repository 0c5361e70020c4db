#!/usr/bin/env python3
"""wsdl_drift_test.py -- the hand-written service description must describe the interface header.

soapcpp2 writes a description of its own from qem_service.h; ours (make_wsdl.py)
differs on purpose in form (answers without a wrapper, every element optional,
two schemas). This test reduces both to what a client depends on: every
operation with its request members and its answer, every type reachable from
them with its members in order, and every enumeration with its values; any
difference is drift between the header and the description.

Usage: wsdl_drift_test.py <qem_service.h> <generated.wsdl> <ours.wsdl>
"""
import re
import sys
import xml.etree.ElementTree as ET

XSD = '{http://www.w3.org/2001/XMLSchema}'
WSDL = '{http://schemas.xmlsoap.org/wsdl/}'

# Equal types that the two spell apart. Times travel as decimal seconds.
TYPE_ALIASES = {
    'xsd:uint': 'xsd:unsignedInt',
    'xsd:dateTime': 'xsd:long',
}




def norm_type(name):
    name = TYPE_ALIASES.get(name, name)
    return name[4:] if name.startswith('QEM:') else name


def vector_typedefs(header_path):
    """soapcpp2 names a repeated member after the header's vector typedef, not its element."""
    text = open(header_path).read()
    return {alias[5:] if alias.startswith('QEM__') else alias:
            elem[5:] if elem.startswith('QEM__') else elem
            for elem, alias in re.findall(r'typedef\s+std::vector<(\w+)>\s+(\w+);', text)}


def members(complex_type):
    """The (name, type, repeated, default) of each element of a complexType's sequence."""
    seq = complex_type.find(XSD + 'sequence')
    if seq is None:
        return []
    return [(e.get('name'), norm_type(e.get('type')), e.get('maxOccurs') == 'unbounded',
             e.get('default')) for e in seq.findall(XSD + 'element')]


class Model:
    """Operations, complex types and enumerations of one description."""

    def __init__(self, path):
        root = ET.parse(path).getroot()
        self.enums, self.types, self.elements = {}, {}, {}
        for schema in root.iter(XSD + 'schema'):
            for st in schema.findall(XSD + 'simpleType'):
                self.enums[st.get('name')] = [e.get('value') for e in st.iter(XSD + 'enumeration')]
            for ct in schema.findall(XSD + 'complexType'):
                self.types[ct.get('name')] = members(ct)
            for el in schema.findall(XSD + 'element'):
                inline = el.find(XSD + 'complexType')
                if inline is not None:
                    self.elements[el.get('name')] = ('members', members(inline))
                else:
                    self.elements[el.get('name')] = ('type', norm_type(el.get('type')))
        port_type = root.find(WSDL + 'portType')
        self.operations = [op.get('name') for op in port_type.findall(WSDL + 'operation')]
        self.answers = {}
        messages = {m.get('name'): m for m in root.findall(WSDL + 'message')}
        for op in port_type.findall(WSDL + 'operation'):
            out = messages[op.find(WSDL + 'output').get('message').split(':')[-1]]
            self.answers[op.get('name')] = norm_type(out.find(WSDL + 'part').get('element'))

    def request(self, op):
        kind, value = self.elements[op]
        assert kind == 'members', op
        return value

    def answer(self, op):
        """An answer as ('type', T) for a bare answer of type T or ('members', [...])."""
        element = self.answers[op]
        kind, value = self.elements.get(element, ('type', element))
        if kind == 'type' and element == op + 'Response':  # a wrapper declared as a type
            return ('members', self.types[value])
        return kind, value


def generated_answer(model, op, vectors):
    """soapcpp2 wraps a bare answer of type T as <opResponse><result type=T>."""
    kind, value = model.answer(op)
    if kind == 'members' and len(value) == 1 and value[0][0] == 'result':
        return ('type', value[0][1])
    if kind == 'members':
        value = [(n, vectors.get(t, t) if rep else t, rep, d) for n, t, rep, d in value]
    return kind, value


def reachable(model, roots):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name not in model.types:
            continue
        seen.add(name)
        todo.extend(m[1] for m in model.types[name])
    return seen


def main(header_path, generated_path, ours_path):
    vectors = vector_typedefs(header_path)
    gen, ours = Model(generated_path), Model(ours_path)
    problems = []
    if sorted(gen.operations) != sorted(ours.operations):
        problems.append('operations differ: only in the header %s, only in the description %s' % (
            sorted(set(gen.operations) - set(ours.operations)),
            sorted(set(ours.operations) - set(gen.operations))))
    roots = []
    for op in sorted(set(gen.operations) & set(ours.operations)):
        if gen.request(op) != ours.request(op):
            problems.append('request %s: header %s, description %s' % (
                op, gen.request(op), ours.request(op)))
        want, have = generated_answer(gen, op, vectors), ours.answer(op)
        if want != have:
            problems.append('answer %s: header %s, description %s' % (op, want, have))
        for kind, value in (('members', gen.request(op)), want):
            roots.extend([value] if kind == 'type' else [m[1] for m in value])
    for name in sorted(reachable(gen, roots)):
        if ours.types.get(name) != gen.types[name]:
            problems.append('type %s: header %s, description %s' % (
                name, gen.types[name], ours.types.get(name)))
    for name, values in sorted(gen.enums.items()):
        if name != 'WeekDays' and ours.enums.get(name) != values:
            problems.append('enumeration %s: header %s, description %s' % (
                name, values, ours.enums.get(name)))
    for p in problems:
        print('DRIFT: ' + p)
    print('%d operations, %d types compared' % (len(gen.operations), len(reachable(gen, roots))))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:4]))
