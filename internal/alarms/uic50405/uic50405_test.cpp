/*
 * Checks the decoder against small literal documents and against inputs generated in memory. Most
 * documents sit in tables that RunCases walks: it decodes the text whole, compares either the
 * error message or the record, and repeats an accepted document through Decoder in small pieces,
 * so both entry points must agree. The tests on cost and on early stopping bypass the tables and
 * hand XMLDecode a Reader that counts the bytes it gives out, which shows where reading ended as
 * well as what came back.
 */
#include "internal/alarms/uic50405/uic50405.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace dpx::alarms {
namespace {

using Check = std::function<void(const DiagnosticDataTransmission&)>;

// One table row. A row with want_error is expected to fail and its check is not called, hence the
// nullptr there; a row without it must decode, and check then looks at the record.
struct Case {
  std::string name;
  std::string xml;
  std::string want_error;  // substring; empty: success
  Check check;
};

// Runs the rows in order. Failing rows are decoded in one piece only, because they leave the loop
// body before the piecewise pass. A failed ASSERT here returns from the whole function and so
// skips the remaining rows, while one inside a check returns only from that lambda and the loop
// goes on.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = XMLDecode(c.xml);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find(c.want_error), std::string::npos)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (c.check) c.check(*got);
    // The same bytes in a stream, read in small pieces, give the same record.
    std::istringstream in(c.xml);
    Decoder d;
    errors::Result<bool> fed = false;
    // Three bytes at a time cuts through names and values: "<r><Header" arrives as "<r>", "<He",
    // "ade" and so on, so the decoder has to carry an unfinished token from one Feed to the next.
    for (std::size_t at = 0; at < c.xml.size(); at += 3) {
      fed = d.Feed({c.xml.data() + at, std::min<std::size_t>(3, c.xml.size() - at)});
      ASSERT_TRUE(fed.ok()) << fed.error().Message();
      // Feeding stops here when the root has ended. In the row with trailing garbage the root
      // closes at byte 24, exactly the end of the eighth piece, so a true from that Feed keeps the
      // garbage out of the decoder.
      if (*fed) break;
    }
    auto pieces = d.Finish();
    ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
    if (c.check) c.check(*pieces);
  }
}

TEST(XMLDecode, MapsTheModel) {
  RunCases({
      {"any root name, schema version",
       R"(<?xml version="1.0" encoding="UTF-8"?><Whatever schemaVer="00.02" id="d1"/>)", "",
       [](const auto& d) {
         EXPECT_EQ(d.SchemaVersion, "00.02");
         EXPECT_EQ(d.Id, "d1");
       }},
      {"header attributes and numbers",
       R"(<r><Header operator="op" dType="HMI1" dId="7" veh="4711" cTs="2024-03-07T04:06:07"
            counter="3" diagVer="1" oSt="x" releaseType="r" rTs="t" guid="g"
            operationalNb="42" mileage="1000">
            <GPS lat="" lon=" 52.1 " val="1"/></Header></r>)",
       "",
       [](const auto& d) {
         EXPECT_EQ(d.Header.Operator, "op");
         EXPECT_EQ(d.Header.DType, "HMI1");
         EXPECT_EQ(d.Header.DId, "7");
         EXPECT_EQ(d.Header.Veh, "4711");
         EXPECT_EQ(d.Header.CTs, "2024-03-07T04:06:07");
         EXPECT_EQ(d.Header.Counter, "3");
         EXPECT_EQ(d.Header.DiagVer, "1");
         EXPECT_EQ(d.Header.OSt, "x");
         EXPECT_EQ(d.Header.ReleaseType, "r");
         EXPECT_EQ(d.Header.RTs, "t");
         EXPECT_EQ(d.Header.Guid, "g");
         EXPECT_EQ(d.Header.OperationalNb, "42");
         EXPECT_EQ(d.Header.Mileage, "1000");
         // An empty lat is accepted and gives 0, which the record cannot tell from an absent
         // attribute. The blanks around 52.1 are ignored, and the exact comparison asks for the
         // same float as the literal.
         EXPECT_EQ(d.Header.GPS.Lat, 0.0f);
         EXPECT_EQ(d.Header.GPS.Lon, 52.1f);
         EXPECT_EQ(d.Header.GPS.Val, 1);
       }},
      {"numbers: signs, exponent, blanks",
       R"(<r><Header><GPS lat="-1.5e1" lon="+.5" val=" -3 "/></Header></r>)", "",
       [](const auto& d) {
         // A leading plus and a missing digit before the point are both accepted. -15 and 0.5 are
         // exact in binary, so comparing for equality is sound.
         EXPECT_EQ(d.Header.GPS.Lat, -15.0f);
         EXPECT_EQ(d.Header.GPS.Lon, 0.5f);
         EXPECT_EQ(d.Header.GPS.Val, -3);
       }},
      {"vehicle id is a child element, not an attribute",
       R"(<r><Header><DUnits dPos="1" myDPos="2"><Vehicle id="attr"/><Vehicle><id>V 2</id></Vehicle></DUnits><DUnits/></Header></r>)",
       "",
       [](const auto& d) {
         ASSERT_EQ(d.Header.DUnits.size(), 2u);
         EXPECT_EQ(d.Header.DUnits[0].DPos, "1");
         EXPECT_EQ(d.Header.DUnits[0].MyDPos, "2");
         ASSERT_EQ(d.Header.DUnits[0].Vehicle.size(), 2u);
         // The id attribute must not leak into Id, yet the Vehicle still gets its entry; likewise
         // the empty second DUnits counts in the size above.
         EXPECT_EQ(d.Header.DUnits[0].Vehicle[0].Id, "");
         EXPECT_EQ(d.Header.DUnits[0].Vehicle[1].Id, "V 2");  // not trimmed
       }},
      {"history events in order, environment data",
       R"(<r><History cnt="2" fTs="a" lTs="b">
            <Evt id="E1" lv="2" tp="t" veh="CAB1" st="1" gTs="g" eTs="e" desc="d" nb="n" dts="s">
              <GPS lat="1" lon="2" val="1"/>
              <EnvD id="env" ver="3"><Data id="x" preval="p" val="v" postval="q"/><Data id="y"/></EnvD>
            </Evt>
            <Evt id="E2"/></History></r>)",
       "",
       [](const auto& d) {
         EXPECT_EQ(d.History.Cnt, "2");
         EXPECT_EQ(d.History.Fts, "a");
         EXPECT_EQ(d.History.Lts, "b");
         ASSERT_EQ(d.History.Evt.size(), 2u);
         const auto& e = d.History.Evt[0];
         EXPECT_EQ(e.Id, "E1");
         EXPECT_EQ(e.Lv, "2");
         EXPECT_EQ(e.Tp, "t");
         EXPECT_EQ(e.Veh, "CAB1");
         EXPECT_EQ(e.St, "1");
         EXPECT_EQ(e.Gts, "g");
         EXPECT_EQ(e.Ets, "e");
         EXPECT_EQ(e.Desc, "d");
         EXPECT_EQ(e.Nb, "n");
         EXPECT_EQ(e.Dts, "s");
         EXPECT_EQ(e.GPS.Lat, 1.0f);
         EXPECT_EQ(e.GPS.Val, 1);
         ASSERT_EQ(e.Envd.size(), 1u);
         EXPECT_EQ(e.Envd[0].Id, "env");
         EXPECT_EQ(e.Envd[0].Ver, "3");
         ASSERT_EQ(e.Envd[0].Data.size(), 2u);
         EXPECT_EQ(e.Envd[0].Data[0].Preval, "p");
         EXPECT_EQ(e.Envd[0].Data[0].Val, "v");
         EXPECT_EQ(e.Envd[0].Data[0].Postval, "q");
         EXPECT_EQ(e.Envd[0].Data[1].Id, "y");
         EXPECT_EQ(d.History.Evt[1].Id, "E2");
       }},
      {"open events",
       R"(<r><StatusInfo><Status id="E42" lv="3" tp="t" veh="CAB1" st="1" fTs="2024-03-07T04:06:07" nb="9"><EnvD id="e"><Data id="d"/></EnvD></Status><Status id="E43"/></StatusInfo></r>)",
       "",
       [](const auto& d) {
         ASSERT_EQ(d.StatusInfo.Status.size(), 2u);
         const auto& s = d.StatusInfo.Status[0];
         EXPECT_EQ(s.Id, "E42");
         EXPECT_EQ(s.Lv, "3");
         EXPECT_EQ(s.Tp, "t");
         EXPECT_EQ(s.Veh, "CAB1");
         EXPECT_EQ(s.St, "1");
         EXPECT_EQ(s.Fts, "2024-03-07T04:06:07");
         EXPECT_EQ(s.Nb, "9");
         ASSERT_EQ(s.Envd.size(), 1u);
         ASSERT_EQ(s.Envd[0].Data.size(), 1u);
         EXPECT_EQ(d.StatusInfo.Status[1].Id, "E43");
       }},
      {"unknown elements and attributes are skipped",
       R"(<r foo="1"><Extension><Status id="not-here"/><Header veh="no"/></Extension><Header veh="yes" extra="x"><Unknown><GPS lat="north"/></Unknown></Header></r>)",
       "",
       [](const auto& d) {
         // The Header inside Extension has a known name but the wrong place, so veh="no" must not
         // win. The GPS under Unknown carries lat="north", which would fail the document if it
         // were read as a number; decoding succeeds because the skipped subtree is not
         // interpreted.
         EXPECT_EQ(d.Header.Veh, "yes");
         EXPECT_TRUE(d.StatusInfo.Status.empty());
       }},
      {"namespaces are not looked at",
       R"(<r xmlns="urn:uic:559" xmlns:u="urn:x" schemaVer="00.02"><u:Header u:veh="4711"/><StatusInfo><Status id="A"/></StatusInfo></r>)",
       "",
       [](const auto& d) {
         EXPECT_EQ(d.SchemaVersion, "00.02");
         EXPECT_EQ(d.Header.Veh, "4711");
         ASSERT_EQ(d.StatusInfo.Status.size(), 1u);
       }},
      {"a repeated single element is read into the same record",
       R"(<r><Header veh="a" dType="T"><GPS lat="1" lon="2"/><GPS lon="3"/></Header><Header veh="b"/></r>)",
       "",
       [](const auto& d) {
         // The second Header overwrites veh but has no dType, so "T" from the first one survives.
         // The same holds for GPS: the second sets lon to 3 and leaves lat at 1.
         EXPECT_EQ(d.Header.Veh, "b");
         EXPECT_EQ(d.Header.DType, "T");
         EXPECT_EQ(d.Header.GPS.Lat, 1.0f);
         EXPECT_EQ(d.Header.GPS.Lon, 3.0f);
       }},
      {"entities and character references resolved, nothing trimmed",
       R"(<r><History><Evt desc=" a&amp;b&#65;&lt; "/></History></r>)", "",
       [](const auto& d) { EXPECT_EQ(d.History.Evt[0].Desc, " a&bA< "); }},
      {"comments, processing instructions and a plain DOCTYPE before the root",
       "<?xml version='1.0' encoding='utf-8'?><!-- c --><?pi x?><!DOCTYPE r><r id='x'/>", "",
       [](const auto& d) { EXPECT_EQ(d.Id, "x"); }},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF<r id='\xC3\xA9'/>", "",
       [](const auto& d) { EXPECT_EQ(d.Id, "\xC3\xA9"); }},
      {"reading stops at the end of the first element", "<r><Header veh='1'/></r>garbage<<<&&", "",
       [](const auto& d) { EXPECT_EQ(d.Header.Veh, "1"); }},
  });
}

TEST(XMLDecode, RejectsBadDocuments) {
  // The UTF-16 row passes the length 10 because its literal contains zero bytes, and a plain
  // conversion would stop at the first. The numeric rows go past the types or their notation: 1e39
  // is above the largest float (about 3.4e38), twenty nines are above the int64 maximum (about
  // 9.2e18), and "inf" and "0x1p3" are forms that strtof would take but this format does not.
  RunCases({
      {"empty input", "", "invalid xml document", nullptr},
      {"only a declaration", "<?xml version='1.0'?>", "invalid xml document", nullptr},
      {"mismatched tags", "<r><Header></History></r>", "mismatched tag", nullptr},
      {"undefined entity", "<r>&foo;</r>", "undefined entity", nullptr},
      {"premature end inside the root", "<r><Header veh='1'/>", "invalid xml document", nullptr},
      {"premature end inside a tag", "<r><Head", "invalid xml document", nullptr},
      {"invalid UTF-8", "<r id='\xC3\x28'/>", "invalid xml document", nullptr},
      {"ISO-8859-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><r/>",
       "declared encoding \"ISO-8859-1\" is not UTF-8", nullptr},
      {"windows-1252 declared", "<?xml version='1.0' encoding='windows-1252'?><r/>", "not UTF-8",
       nullptr},
      {"UTF-16 declared", "<?xml version='1.0' encoding='UTF-16'?><r/>", "invalid xml document",
       nullptr},
      {"UTF-16 with byte-order mark", std::string("\xFF\xFE<\0r\0/\0>\0", 10),
       "invalid xml document", nullptr},
      {"lat not a number", "<r><Header><GPS lat='north'/></Header></r>",
       "attribute lat: cannot read \"north\" as a decimal number", nullptr},
      {"lon out of float range", "<r><History><Evt><GPS lon='1e39'/></Evt></History></r>",
       "attribute lon", nullptr},
      {"lat infinity", "<r><Header><GPS lat='inf'/></Header></r>", "attribute lat", nullptr},
      {"lat hexadecimal", "<r><Header><GPS lat='0x1p3'/></Header></r>", "attribute lat", nullptr},
      {"val with a fraction", "<r><Header><GPS val='1.0'/></Header></r>",
       "attribute val: cannot read \"1.0\" as a base-10 integer", nullptr},
      {"val out of range", "<r><Header><GPS val='99999999999999999999'/></Header></r>",
       "attribute val", nullptr},
      {"val with two signs", "<r><Header><GPS val='+-1'/></Header></r>", "attribute val", nullptr},
  });
}

TEST(XMLDecode, SkipsTheDocumentTypeDeclarationAndRefusesItsEntities) {
  // Each level repeats the one before ten times, so lol9 would grow to 10,000 copies of "lol",
  // 30,000 bytes. The expected error is about the entity being undefined, not about a limit, so no
  // expansion may take place.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)"
      R"(<!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">)"
      R"(<!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">)"
      R"(<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">)"
      R"(<!ENTITY lol9 "&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;">)"
      R"(]><lolz><History><Evt desc="&lol9;"/></History></lolz>)";
  // An external subset that would define the entity if it were ever read.
  const std::string dtd = ::testing::TempDir() + "/uic50405_external.dtd";
  {
    // The inner block closes the stream, which flushes the file to disk before any row refers to
    // it.
    std::ofstream out(dtd);
    out << R"(<!ENTITY x "loaded"><!ATTLIST r id CDATA "from-dtd">)";
  }
  const auto id_is = [](std::string want) {
    // The inner lambda keeps its own copy of want, since the parameter is gone by the time
    // RunCases calls the check.
    return [want](const DiagnosticDataTransmission& d) {
      EXPECT_EQ(d.Id, want);
      // One row declares schemaVer with the default "00.02" in its internal subset. An empty
      // SchemaVersion shows that such defaults do not reach the record.
      EXPECT_EQ(d.SchemaVersion, "");
      ASSERT_EQ(d.History.Evt.size(), 1u);
      EXPECT_EQ(d.History.Evt[0].Desc, "a&b");
    };
  };
  const std::string body = R"(<r id="x"><History><Evt desc="a&amp;b"/></History></r>)";
  // Accepted rows show that a DOCTYPE is passed over; refused rows show that nothing declared in
  // it can be used. In the row with brackets, "]>" occurs inside a comment, a literal and a
  // processing instruction, so a plain search for the first "]>" would end the subset too early.
  // The parameter entity may declare q within the subset, but &q; in content is still undefined.
  RunCases({
      {"SYSTEM identifier", R"(<!DOCTYPE r SYSTEM "file://)" + dtd + R"(">)" + body, "",
       id_is("x")},
      {"PUBLIC identifier after a declaration and a comment, across lines",
       "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE r\n PUBLIC \"-//X//DTD X//EN\" "
       "\"http://example.invalid/r.dtd\">\n" +
           body,
       "", id_is("x")},
      {"internal subset: declarations, an unused entity, brackets in literals and comments",
       R"(<!DOCTYPE r SYSTEM "r.dtd" [<!ELEMENT r ANY><!ATTLIST r schemaVer CDATA "00.02">)"
       R"(<!ENTITY e "x"><!-- ]> --><!ENTITY f "a]>b"><?pi ]>?>]>)" +
           body,
       "", id_is("x")},
      {"parameter entity used inside the internal subset only",
       R"(<!DOCTYPE r [<!ENTITY % p "<!ENTITY q 'z'>"> %p;]>)" + body, "", id_is("x")},
      {"entity declared there, referenced in content",
       R"(<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>)", "undefined entity", nullptr},
      {"entity declared there, referenced in an attribute after an external identifier",
       R"(<!DOCTYPE r SYSTEM "r.dtd" [<!ENTITY e "x">]><r id="&e;"/>)", "undefined entity",
       nullptr},
      {"entity of the external subset",
       R"(<!DOCTYPE r SYSTEM "file://)" + dtd + R"("><r id="&x;"/>)", "undefined entity", nullptr},
      {"billion laughs", laughs, "undefined entity", nullptr},
      {"external entity", R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>)",
       "undefined entity", nullptr},
      {"entity declared through a parameter entity",
       R"(<!DOCTYPE r [<!ENTITY % p "<!ENTITY q 'z'>"> %p;]><r>&q;</r>)", "undefined entity",
       nullptr},
      {"undefined entity after a DOCTYPE", "<!DOCTYPE r []><r>&foo;</r>", "undefined entity",
       nullptr},
      {"two document type declarations", "<!DOCTYPE r><!DOCTYPE r []><r/>",
       "more than one document type declaration", nullptr},
      {"malformed internal subset", R"(<!DOCTYPE r [<!ENTITY e "x">><r/>)", "invalid xml document",
       nullptr},
      {"XML declaration after the DOCTYPE", R"(<!DOCTYPE r><?xml version="1.0"?><r/>)",
       "invalid xml document", nullptr},
  });
}

TEST(XMLDecode, BoundsWhatADocumentMayCost) {
  // 10,000 levels deep.
  std::string deep;
  // The root counts as level 1, so the 33rd opening tag is the first one over the default depth of
  // 32.
  for (int i = 0; i < 10000; ++i) deep += "<a>";
  for (int i = 0; i < 10000; ++i) deep += "</a>";
  auto got = XMLDecode(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), ErrLimitExceeded)) << got.error().Message();
  EXPECT_NE(got.error().Message().find("nested deeper than 32"), std::string::npos);

  // Many small elements, well within the byte limit.
  std::string many = "<r>";
  // This makes 250,001 elements in 1,000,007 bytes: over the 200,000 elements allowed, but far
  // from the 8 MiB byte limit, so the element count has to be what refuses it.
  for (int i = 0; i < 250000; ++i) many += "<a/>";
  many += "</r>";
  got = XMLDecode(many);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), ErrLimitExceeded)) << got.error().Message();

  // A 100 MB document, made up as it is read: refused after the byte limit,
  // without reading the rest.
  const std::size_t total = 100u << 20;
  std::size_t produced = 0;
  const std::string open = "<r><StatusInfo>";
  const std::string status = R"(<Status id="E1" lv="1" veh="CAB1" fTs="2024-03-07T04:06:07"/>)";
  Reader reader = [&](std::span<char> buffer) -> errors::Result<std::size_t> {
    std::size_t n = 0;
    // The first 15 bytes come from open, and after that the 61-byte status repeats. Its offset is
    // worked out from produced, so an element cut by the end of one buffer continues in the next.
    // At 61 bytes each, 8 MiB holds about 137,500 elements, so the byte limit is reached before
    // the element limit.
    while (n < buffer.size() && produced < total) {
      const std::string& src = produced < open.size() ? open : status;
      std::size_t off = produced < open.size() ? produced : (produced - open.size()) % src.size();
      buffer[n++] = src[off];
      ++produced;
    }
    return n;
  };
  got = XMLDecode(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), ErrLimitExceeded)) << got.error().Message();
  // The extra 64 KiB leaves room for a last buffer that crosses the limit.
  EXPECT_LE(produced, DecodeLimits{}.max_input_bytes + 64 * 1024);

  // Limits of the caller's choosing.
  DecodeLimits tight;
  tight.max_input_bytes = 10;
  // The document is 7 bytes long and fits; the blanks in the next one push its closing tag past
  // byte 10.
  EXPECT_TRUE(XMLDecode("<r></r>", tight).ok());
  got = XMLDecode("<r>        </r>", tight);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(errors::Is(got.error(), ErrLimitExceeded));
  // A document that ends within the limit is read; what follows is not.
  EXPECT_TRUE(XMLDecode("<r/>                     ", tight).ok());
}

TEST(XMLDecode, StopsReadingTheStreamAtTheEndOfTheFirstElement) {
  std::string doc = "<r id='1'/>" + std::string(200000, 'x');
  std::size_t handed = 0;
  Reader reader = [&](std::span<char> buffer) -> errors::Result<std::size_t> {
    // Once the document is used up n is 0, which is how a Reader reports the end.
    std::size_t n = std::min(buffer.size(), doc.size() - handed);
    std::memcpy(buffer.data(), doc.data() + handed, n);
    handed += n;
    return n;
  };
  auto got = XMLDecode(reader);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Id, "1");
  // This can hold only while the decoder asks for less than the whole 200,011 bytes at once; a
  // larger read buffer would take everything in the first call.
  EXPECT_LT(handed, doc.size());

  // A failing reader fails the decoding.
  Reader broken = [](std::span<char>) -> errors::Result<std::size_t> {
    return errors::New("connection reset");
  };
  got = XMLDecode(broken);
  ASSERT_FALSE(got.ok());
  // The whole message is compared, so the reader's error has to come through without added text.
  EXPECT_EQ(got.error().Message(), "connection reset");
}

}  // namespace
}  // namespace dpx::alarms
