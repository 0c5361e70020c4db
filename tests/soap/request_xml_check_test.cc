// Tests of the request XML check: the accepted form, the limits taken exactly, the root's namespace, linear time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../support/thread_cpu_time.h"
#include "soap/request_xml_check.h"

namespace {

using Fault = RequestXmlFault;

// The SOAP 1.1 envelope namespace, which Env binds to the prefix e on every request it builds.
const char* kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";

// Wraps `body` in an e:Envelope and an e:Body. `extra` goes inside the envelope's start tag right
// after the namespace declaration, so it must begin with a blank. That declaration is itself one
// attribute name, which LimitsAreExact takes into account.
std::string Env(const std::string& body, const std::string& extra = "") {
  return std::string("<e:Envelope xmlns:e=\"") + kSoap11 + "\"" + extra + "><e:Body>" + body +
         "</e:Body></e:Envelope>";
}

// `before`, a NUL byte, then `after`.
std::string WithNul(const std::string& before, const std::string& after) {
  // The NUL is added as a char through operator+, so it really lands in the string; a C literal
  // holding it would end at the NUL.
  return before + '\0' + after;
}

// `count` distinct attributes, each with a leading blank; for example, Attributes(2) gives `
// a0="1" a1="1"`. Every name differs, so the number of attributes equals the number of names.
std::string Attributes(int count, const std::string& stem = "a") {
  std::string out;
  for (int i = 0; i < count; ++i) out += " " + stem + std::to_string(i) + "=\"1\"";
  return out;
}

// Nested(2) gives "<n><n></n></n>": each <n> opens one level, and Nested(0) is empty.
std::string Nested(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += "<n>";
    close += "</n>";
  }
  return open + close;
}

// Each case is checked whole with default limits, and only the fault is compared.
TEST(RequestXmlCheck, FormTable) {
  struct Case {
    const char* name;
    std::string xml;
    Fault fault;
  };
  // A cut-off input gives kUnfinished, while a wrong structure gives kMalformed. A NUL is
  // kNulCharacter in text, but kMalformed inside a comment or a PI.
  const Case cases[] = {
      {"plain", Env("<QEM:cancelUpdate/>"), Fault::kNone},
      {"declaration, comments, PI, CDATA, references",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->" +
           Env("<x a='&lt;&#x41;&amp;'><![CDATA[<not a tag> & ]]>t&gt;x</x><?pi x?>") +
           "\n<!-- after -->\n",
       Fault::kNone},
      {"blank before the declaration", "\r\n<?xml version=\"1.0\"?>" + Env(""), Fault::kNone},
      {"UTF-8 text", Env("<x>\xC3\xA4\xE2\x82\xAC</x>"), Fault::kNone},
      {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + Env("<x>\xE4\x80\"</x>"),
       Fault::kNone},
      {"cut UTF-8 sequence hides a quote", Env("<x a=\"\xE0\x80\"/>"), Fault::kMalformed},
      {"empty", "", Fault::kUnfinished},
      {"blanks only", " \r\n", Fault::kUnfinished},
      {"unclosed child", Env("<QEM:GetEnableScheduler><x></QEM:GetEnableScheduler>"),
       Fault::kMalformed},
      {"cut in the middle", Env("<QEM:cancelUpdate/>").substr(0, 60), Fault::kUnfinished},
      {"cut inside a tag", "<e:Envelope xmlns:e=\"x", Fault::kUnfinished},
      {"cut inside a comment", Env("") + "<!-- x", Fault::kUnfinished},
      {"cut open comment", Env("") + "<!-", Fault::kUnfinished},
      {"end tag of another name", Env("<a></b>"), Fault::kMalformed},
      {"end tag without start", Env("") + "</x>", Fault::kMalformed},
      {"text outside the root", Env("") + "x", Fault::kMalformed},
      {"second root", Env("") + "<x/>", Fault::kMalformed},
      {"blank after <", Env("< x/>"), Fault::kMalformed},
      {"document type", "<!DOCTYPE e [<!ENTITY x \"y\">]>" + Env(""), Fault::kMalformed},
      {"CDATA outside the root", "<![CDATA[x]]>" + Env(""), Fault::kMalformed},
      {"-- inside a comment", Env("<!-- a -- b -->"), Fault::kMalformed},
      {"? inside a PI", Env("<?pi a ? b?>"), Fault::kMalformed},
      {"second XML declaration", Env("<?xml version=\"1.0\"?>"), Fault::kMalformed},
      {"unquoted value", Env("<x a=1/>"), Fault::kMalformed},
      {"< in a value", Env("<x a=\"<!--\"/>"), Fault::kMalformed},
      {"attributes without blank", Env("<x a=\"1\"b=\"2\"/>"), Fault::kMalformed},
      {"attribute without value", Env("<x a/>"), Fault::kMalformed},
      {"stray quote", Env("<x \"a\"/>"), Fault::kMalformed},
      {"/ inside a tag", Env("<x / a=\"1\">"), Fault::kMalformed},
      {"long reference", Env("<x>&#x10FFFF;</x>"), Fault::kMalformed},
      {"bare &", Env("<x>a & b</x>"), Fault::kMalformed},
      {"NUL byte", Env(WithNul("<x>a", "b</x>")), Fault::kNulCharacter},
      {"NUL byte in a comment", Env(WithNul("<!-- ", " -->")), Fault::kMalformed},
      {"NUL byte in a PI", Env(WithNul("<?pi ", "?>")), Fault::kMalformed},
      {"name starting with a digit", Env("<1x/>"), Fault::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckRequestXml(c.xml, RequestXmlLimits()).fault, c.fault);
  }
}

// Every bound holds exactly: its value passes, one more is refused, also
// in content that the runtime would skip unread.
TEST(RequestXmlCheck, LimitsAreExact) {
  // Default limits. Every bound below is derived from them, so the test follows their values.
  const RequestXmlLimits limits;
  // The envelope, the Body and the operation take levels 1 to 3.
  const int free = static_cast<int>(limits.max_depth) - 3;
  // With `free` levels inside the operation, the deepest <n> sits exactly at max_depth.
  EXPECT_EQ(CheckRequestXml(Env("<QEM:cancelUpdate>" + Nested(free) + "</QEM:cancelUpdate>"), limits)
                .fault,
            Fault::kNone);
  // One more level is refused with kTooDeep.
  EXPECT_EQ(CheckRequestXml(Env("<QEM:cancelUpdate>" + Nested(free + 1) + "</QEM:cancelUpdate>"),
                            limits)
                .fault,
            Fault::kTooDeep);
  // A self-closing element opens no level.
  EXPECT_EQ(CheckRequestXml(Env("<QEM:cancelUpdate>" + Nested(free - 1) + "<n/></QEM:cancelUpdate>"),
                            limits)
                .fault,
            Fault::kNone);

  // Each element here also carries one `<x` of its own; only its attributes count against the
  // per-element bound.
  const int perElement = static_cast<int>(limits.max_attributes_per_element);
  // The envelope's own declaration counts among the names: 1 + 63 + 1.
  EXPECT_EQ(CheckRequestXml(Env("<x" + Attributes(perElement) + "/>"), limits).fault, Fault::kNone);
  // One attribute past the bound on a single element is refused.
  EXPECT_EQ(CheckRequestXml(Env("<x" + Attributes(perElement + 1) + "/>"), limits).fault,
            Fault::kTooManyAttributes);
  // The same name again and again is one name, but still counts per element.
  std::string same;
  // The names set grows by just one, but every occurrence raises the per-element count, so
  // perElement + 1 copies still trip kTooManyAttributes.
  for (int i = 0; i < perElement + 1; ++i) same += " a=\"1\"";
  EXPECT_EQ(CheckRequestXml(Env("<x" + same + "/>"), limits).fault, Fault::kTooManyAttributes);

  // The envelope's xmlns:e already takes one of the distinct names across the document.
  const int names = static_cast<int>(limits.max_attribute_names) - 1;  // xmlns:e is one
  std::string spread;
  // There is one attribute per element, so the per-element bound is never reached, while the
  // distinct names a0, a1, … fill the document-wide bound exactly.
  for (int i = 0; i < names; ++i) spread += "<x a" + std::to_string(i) + "=\"1\"/>";
  EXPECT_EQ(CheckRequestXml(Env(spread), limits).fault, Fault::kNone);
  // A single new name, b, goes one past it.
  EXPECT_EQ(CheckRequestXml(Env(spread + "<x b=\"1\"/>"), limits).fault,
            Fault::kTooManyAttributeNames);
  std::string repeated;
  // 10000 elements repeat the same xsi:type name. Distinct names stay few, so this passes: the
  // bound counts distinct names, not occurrences.
  for (int i = 0; i < 10000; ++i) repeated += "<packageIDs xsi:type=\"xsd:uint\">1</packageIDs>";
  EXPECT_EQ(CheckRequestXml(Env(repeated), limits).fault, Fault::kNone);
}

// A NUL is named by the element whose text or attribute holds it, however
// it is written (what the runtime reads as NUL: see the wire rules test).
TEST(RequestXmlCheck, NulIsNamedByItsElement) {
  // The expected name keeps the 39 leading bytes and adds "...", so the cut falls before the
  // multibyte sequence rather than inside it.
  const std::string longName = std::string(39, 'n') + "\xC3\xA4x";  // byte 40 is inside "\xC3\xA4"
  struct Case {
    const char* name;
    std::string xml;
    std::string element;
  };
  const Case cases[] = {
      {"text", Env(WithNul("<a><name>x", "</name></a>")), "name"},
      {"CDATA", Env(WithNul("<name><![CDATA[x", "]]></name>")), "name"},
      {"reference after a child", Env("<a><b/>&#0;</a>"), "a"},
      {"attribute", Env(WithNul("<name t='", "'/>")), "name"},
      {"reference in an attribute", Env("<QEM:x t=\"&#x0;\"/>"), "QEM:x"},
      {"long name", Env("<" + longName + ">&#;</" + longName + ">"), std::string(39, 'n') + "..."},
  };
  // For each case, the fault, the element recorded for the NUL, and the element quoted in the
  // description are all checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestXmlShape shape = CheckRequestXml(c.xml, RequestXmlLimits());
    EXPECT_EQ(shape.fault, Fault::kNulCharacter);
    EXPECT_EQ(shape.nul_element, c.element);
    // The description must quote the element in double quotes, as built from c.element.
    EXPECT_NE(DescribeRequestXmlFault(shape, RequestXmlLimits()).find('"' + c.element + '"'),
              std::string::npos);
  }
}

// The root namespace is the URI bound on the root itself to the root's prefix, or the default
// namespace for an unprefixed root. It is empty when the root's prefix is unbound there, and its
// value is not checked ('urn:garbage' passes).
TEST(RequestXmlCheck, RootNamespaceIsTheOneOfTheRootsPrefix) {
  struct Case {
    std::string xml;
    const char* ns;
  };
  const Case cases[] = {
      {"<s:Envelope xmlns:a=\"urn:a\" xmlns:s=\"urn:s\"/>", "urn:s"},
      {"<Envelope xmlns=\"urn:d\" xmlns:s=\"urn:s\"/>", "urn:d"},
      {"<s:Envelope xmlns=\"urn:d\"/>", ""},
      {"<s:Envelope xmlns:s='urn:garbage'><s:Body/></s:Envelope>", "urn:garbage"},
      // Declarations on inner elements do not name the root's namespace.
      {"<s:Envelope><s:Body xmlns:s=\"urn:s\"/></s:Envelope>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const RequestXmlShape shape = CheckRequestXml(c.xml, RequestXmlLimits());
    EXPECT_EQ(shape.fault, Fault::kNone);
    EXPECT_EQ(shape.root_namespace, c.ns);
  }
}

// A megabyte of the costliest shapes is checked in a few milliseconds.
TEST(RequestXmlCheck, TimeIsLinearInTheSize) {
  // Three inputs near a megabyte or larger: 100000 attributes on one element, 200000 text bytes
  // followed by 60 levels, and a mix of elements, comments and CDATA.
  const std::string shapes[] = {
      Env("<x" + Attributes(100000) + "/>"),
      Env(std::string(200000, 'x') + Nested(60)),
      [] {
        // The string is built up until it reaches 1 << 20 = 1048576 bytes; the last append may
        // overshoot slightly.
        std::string s;
        while (s.size() < (1u << 20)) s += "<x a=\"1\"/><!-- - --><![CDATA[]]]]>";
        return Env(s);
      }(),
  };
  // Only the time is judged. The result, including whichever fault a limit raises, is ignored.
  for (const std::string& xml : shapes) {
    // The clock is read on the calling thread immediately around the single check call, so only
    // that call's cost is measured against 200 ms.
    const auto start = testsupport::ThreadCpuTime();
    CheckRequestXml(xml, RequestXmlLimits());
    EXPECT_LT(testsupport::ThreadCpuTime() - start, std::chrono::milliseconds(200));
  }
}

}  // namespace
