// MATCH patterns: pattern text -> the first node, the hops and their property conditions
// (rendered as one line), and the exact messages of malformed patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/match_pattern.h"
#include "sql_query_render.h"

namespace qd {
namespace {

using query_test::expand_hashes;
using query_test::make_parser;

// Renders a node as its name, or "-" when it has none, then ":label" when a label is set, then one
// " key=json" per property in the order props iterates. For example, (a {age: 30, name: 'x'})
// gives "a age=30 name=\"x\"". A quoted key such as ('students/ali') and a $1 string parameter
// both come out as the name.
std::string render_node(const NodePattern& n) {
  std::string out = n.name.value_or("-");
  if (n.label) out += ":" + *n.label;
  for (const auto& [k, v] : n.props) out += " " + k + "=" + v.to_json();
  return out;
}

// "node <first> hops=[...] conds=[...]" and " | next <token>" when the pattern stopped
// before the end of the text; "ERR <message>" on failure.
std::string parse_pattern(std::string_view text, std::vector<JsonValue> params) {
  // The one parser p is shared by both reads below, so the hop reader starts where the node reader
  // stopped. The params are the values that $1, $2, ... in the text resolve to.
  Parser p = make_parser(text, std::move(params));
  // The first node is read on its own. Its errors, such as "(key)" or a missing "(", return here
  // before any hop is looked at.
  auto node = read_node_pattern(p);
  if (!node) return "ERR " + node.error().message();
  // A pattern with no hop still succeeds. In "(a)->(b)" the single-dash Arrow does not start a
  // hop, so this returns zero hops and leaves the Arrow unread.
  auto pat = parse_match_pattern(p);
  if (!pat) return "ERR " + pat.error().message();
  // Only the first node keeps its property map as props. Maps on edges and later nodes reach the
  // output as conditions, as the hop cases show.
  std::string out = "node " + render_node(*node) + " hops=[" +
                    query_test::join(pat->hops, query_test::render_hop) + "] conds=" +
                    query_test::render_conds(pat->conditions);
  // Leftover tokens are reported rather than treated as an error, so a case can pin down where the
  // pattern reader stops, for example before WHERE.
  if (!p.at_eof()) out += " | next " + p.peek().display();
  return out;
}

// One table row: the pattern text, the values bound to $1, $2, ..., and the expected line. The
// expected line may hold #{text} placeholders.
struct PatternCase {
  std::string text;
  std::vector<JsonValue> params;
  std::string want;
};

class SqlQueryPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(SqlQueryPattern, Parses) {
  const auto& c = GetParam();
  // The #{...} placeholders in the expectation are expanded before comparing. Streaming the text
  // names the failing row in the test output.
  EXPECT_EQ(parse_pattern(c.text, c.params), expand_hashes(c.want)) << c.text;
}

// Node forms: name, label, or both. A quoted or parameter key becomes the name, and a property map
// may end with a comma. A missing comma or a repeated key is refused.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryPatternNodes, SqlQueryPattern,
    ::testing::Values(
        PatternCase{"()", {}, "node - hops=[] conds=[]"},
        PatternCase{"(a)", {}, "node a hops=[] conds=[]"},
        PatternCase{"(a:students)", {}, "node a:students hops=[] conds=[]"},
        PatternCase{"(:students)", {}, "node -:students hops=[] conds=[]"},
        PatternCase{"('students/ali')", {}, "node students/ali hops=[] conds=[]"},
        PatternCase{"(a:Index)", {}, "node a:Index hops=[] conds=[]"},
        PatternCase{"(a {age: 30, name: 'x'})", {}, "node a age=30 name=\"x\" hops=[] conds=[]"},
        PatternCase{"(a {age: 30, name: 'x',})", {}, "node a age=30 name=\"x\" hops=[] conds=[]"},
        PatternCase{"(a {age: 30 name: 'x'})", {}, "ERR expected , or }, got `Ident(\"name\")`"},
        PatternCase{"({key: 1, key: 2})", {}, "ERR invalid value: property key of one map is given twice"},
        PatternCase{"($1)", {JsonValue("students/ali")}, "node students/ali hops=[] conds=[]"},
        PatternCase{"(a)->(b)", {}, "node a hops=[] conds=[] | next Arrow"}));

// An untyped hop prints type 0 and a typed one prints the hash of its type name. Unnamed targets
// become __anon_hopN and unnamed edges that carry a map become __anon_edgeN, where N is the hop's
// position. That is why the second hop's edge is __anon_edge1 even though it is the first unnamed
// edge. With maps on both edge and target, the target's b.age condition is listed before r.w.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryPatternHops, SqlQueryPattern,
    ::testing::Values(
        PatternCase{"(a)-->(b)", {}, "node a hops=[->[:0 1..1]b] conds=[]"},
        PatternCase{"(a)<--(b)", {}, "node a hops=[<-[:0 1..1]b] conds=[]"},
        PatternCase{"(a)-[:KNOWS]-(b)", {}, "node a hops=[--[:#{KNOWS} 1..1]b] conds=[]"},
        PatternCase{"(a)<-[r:KNOWS]-(b:people)", {}, "node a hops=[<-[r:#{KNOWS} 1..1]b:people] conds=[]"},
        PatternCase{"(a)-[r:T]->()-[:U]->(c)", {},
                    "node a hops=[->[r:#{T} 1..1]__anon_hop0,->[:#{U} 1..1]c] conds=[]"},
        PatternCase{"(a)-[{w: 1}]->(b)", {}, "node a hops=[->[__anon_edge0:0 1..1]b] conds=[__anon_edge0.w Eq 1]"},
        PatternCase{"(a)-->()-[{w: 1}]->()", {},
                    "node a hops=[->[:0 1..1]__anon_hop0,->[__anon_edge1:0 1..1]__anon_hop1] "
                    "conds=[__anon_edge1.w Eq 1]"},
        PatternCase{"(a)-[r {w: 1}]->(b)", {}, "node a hops=[->[r:0 1..1]b] conds=[r.w Eq 1]"},
        PatternCase{"(a)-[r]->(b:person {age: 30, name: 'x'})", {},
                    "node a hops=[->[r:0 1..1]b:person] conds=[b.age Eq 30,b.name Eq \"x\"]"},
        PatternCase{"(a)-[r {w: 1}]->(b {age: 2})", {},
                    "node a hops=[->[r:0 1..1]b] conds=[b.age Eq 2,r.w Eq 1]"},
        PatternCase{"(a)-[r:T {w: 1} *1]->(b)", {}, "node a hops=[->[r:#{T} 1..1]b] conds=[r.w Eq 1]"},
        PatternCase{"(a)-[r:T {} *2]->(b)", {}, "node a hops=[->[r:#{T} 2..2]b] conds=[]"},
        PatternCase{"(a)- -(b)", {}, "node a hops=[--[:0 1..1]b] conds=[]"},
        PatternCase{"(a)-[:key]->(b)", {}, "node a hops=[->[:#{key} 1..1]b] conds=[]"},
        PatternCase{"(a)-->(b) WHERE", {}, "node a hops=[->[:0 1..1]b] conds=[] | next Kw(Where)"}));

// A bare * means 1..100000, and *n means exactly n. A range must start at 1, and the {m,n} suffix
// is an alternative spelling of the same range. An open upper end becomes 100000, and exactly
// 100000 is still accepted.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryPatternRanges, SqlQueryPattern,
    ::testing::Values(
        PatternCase{"(a)-[*]->(b)", {}, "node a hops=[->[:0 1..100000]b] conds=[]"},
        PatternCase{"(a)-[*3]->(b)", {}, "node a hops=[->[:0 3..3]b] conds=[]"},
        PatternCase{"(a)-[r:T*2..5]->(b)", {}, "node a hops=[->[r:#{T} 2..5]b] conds=[]"},
        PatternCase{"(a)-[*0]->(b)", {},
                    "ERR invalid value: a hop range starts at 1: 0..0 asks for walks of no hop, which are not "
                    "matched; leave the hop out"},
        PatternCase{"(a)-[*0..2]->(b)", {},
                    "ERR invalid value: a hop range starts at 1: 0..2 would include walks of no hop, which are not "
                    "matched; write 1..2"},
        PatternCase{"(a)-[*2.7]->(b)", {}, "ERR invalid value: expected non-negative integer, got 2.7"},
        PatternCase{"(a)-[*1..$1]->(b)", {JsonValue(4)}, "node a hops=[->[:0 1..4]b] conds=[]"},
        PatternCase{"(a)-[*2..]->(b)", {}, "node a hops=[->[:0 2..100000]b] conds=[]"},
        PatternCase{"(a)-->{2,4}(b)", {}, "node a hops=[->[:0 2..4]b] conds=[]"},
        PatternCase{"(a)-->{3}(b)", {}, "node a hops=[->[:0 3..3]b] conds=[]"},
        PatternCase{"(a)-->{2,}(b)", {}, "node a hops=[->[:0 2..100000]b] conds=[]"},
        PatternCase{"(a)-->{,4}(b)", {},
                    "ERR expected a hop count after `{` (write `{1,3}` for one to three hops), got `Comma`"},
        PatternCase{"(a)-[*2..3]->{5}(b)", {},
                    "ERR invalid value: a hop range is given twice (write it once: `*1..3` or `{1,3}`)"},
        PatternCase{"(a)-[*100000]->(b)", {}, "node a hops=[->[:0 100000..100000]b] conds=[]"}));

// Malformed patterns are checked to the exact message. These cover wrong arrow pairs, a
// non-identifier edge variable, a map on a multi-edge hop, depths past 100000, a min above the
// max, text ending early, and parameter type and count errors.
INSTANTIATE_TEST_SUITE_P(
    SqlQueryPatternErrors, SqlQueryPattern,
    ::testing::Values(
        PatternCase{"(a)-(b)", {}, "ERR expected [ or `->` to close `-->`, got `LParen`"},
        PatternCase{"(a)<-(b)", {}, "ERR expected [ or `-` to close `<--`, got `LParen`"},
        PatternCase{"(a)-['r':T]->(b)", {},
                    "ERR expected ] to close the hop (a hop reads [var:TYPE *min..max {key: value}]), got `Str(\"r\")`"},
        PatternCase{"(a)-[key:T]->(b)", {},
                    "ERR expected ] to close the hop (a hop reads [var:TYPE *min..max {key: value}]), got `Kw(Key)`"},
        PatternCase{"(a)-[r:T {w: 1} *2]->(b)", {},
                    "ERR invalid value: a property map on a hop of more than one edge is not supported (the edge "
                    "variable of such a hop binds lists of the edges' values)"},
        PatternCase{"(a)-[r]>(b)", {},
                    "ERR expected -> or -, got `Gt (expected `->` for a directed hop or `-` for an "
                    "undirected `-[…]-` hop)`"},
        PatternCase{"(a)<-[r]->(b)", {},
                    "ERR expected -, got `Arrow (expected `-` to close backward `<-[…]-` hop)`"},
        PatternCase{"(a)-[r", {}, "ERR unexpected end of input, expected ]"},
        PatternCase{"(a)-[*200000]->(b)", {},
                    "ERR invalid value: graph hop depth exceeds the maximum (100000)"},
        PatternCase{"(a)-[*5..2]->(b)", {}, "ERR invalid value: graph hop range invalid: min 5 > max 2"},
        PatternCase{"(a)-->{5,2}(b)", {}, "ERR invalid value: graph hop range invalid: min 5 > max 2"},
        PatternCase{"(a)-->{200001}(b)", {},
                    "ERR invalid value: graph hop depth exceeds the maximum (100000)"},
        PatternCase{"(a)-[*..3]->(b)", {},
                    "ERR expected a hop count after `*` (write `*1..3` for one to three hops), got `DotDot`"},
        PatternCase{"(a)-->", {}, "ERR unexpected end of input, expected ("},
        PatternCase{"(a)-->(b {w 1})", {}, "ERR expected :, got `Num(1.0)`"},
        PatternCase{"(a {w", {}, "ERR unexpected end of input, expected :"},
        PatternCase{"(a {", {}, "ERR unexpected end of input, expected }"},
        PatternCase{"(a)-[{w", {}, "ERR expected :, got `Eof`"},
        PatternCase{"(key)", {}, "ERR expected ), got `Kw(Key)`"},
        PatternCase{"(a:)", {}, "ERR expected identifier, got `RParen`"},
        PatternCase{"(a", {}, "ERR unexpected end of input, expected )"},
        PatternCase{"a", {}, "ERR expected (, got `Ident(\"a\")`"},
        PatternCase{"($1)", {JsonValue(5)}, "ERR parameter $1: expected string"},
        PatternCase{"($2)", {JsonValue("x")}, "ERR parameter $2 out of range (only 1 parameter(s) provided)"}));

}  // namespace
}  // namespace qd
