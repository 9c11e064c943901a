#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "query/column_text.h"
#include "query/projection_eval.h"
#include "util/json.h"
#include "test_support.h"

namespace qd {
namespace {

using test::J;

struct Case {
  std::string column;
  const char* doc;
  std::optional<std::string> result;  // compact JSON, or nothing
};

class ProjectionTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProjectionTest, Evaluates) {
  const Case& c = GetParam();
  auto got = eval_projection_column(c.column, J(c.doc));
  EXPECT_EQ(got ? std::optional<std::string>(got->to_json()) : std::nullopt, c.result) << c.column << " on " << c.doc;
}

const std::string kAdultCase =
    R"(__CASE__{"branches":[[{"var":"","field":"age","op":"Gte","val":18},"adult"]],"else_val":"minor"})";

INSTANTIATE_TEST_SUITE_P(
    Forms, ProjectionTest,
    ::testing::Values(
        Case{"price", R"({"price":3})", "3"},
        Case{"price", R"({"price":null})", "null"},
        Case{"price", "{}", std::nullopt},
        Case{"price", "[1]", std::nullopt},
        Case{"a.b", R"({"a":{"b":1}})", std::nullopt},
        Case{"a.b", R"({"a.b":2})", "2"},
        Case{std::string("__AS__total\x01price"), R"({"price":3})", "3"},
        Case{std::string("__AS__t\x01__AS__u\x01price"), R"({"price":3})", "3"},
        Case{"__AS__total", R"({"price":3})", std::nullopt},
        Case{"__AGG__SUM__price", R"({"price":3})", std::nullopt},
        Case{kAdultCase, R"({"age":20})", "\"adult\""},
        Case{kAdultCase, R"({"age":10})", "\"minor\""},
        Case{kAdultCase, "{}", "\"minor\""},
        Case{kAdultCase, "null", "\"minor\""},
        Case{"__CASE__", "{}", "null"},
        Case{"__CASE__not json", "{}", "null"},
        Case{kAdultCase + "x", R"({"age":20})", "null"},
        Case{kAdultCase + " \n", R"({"age":20})", "\"adult\""},
        Case{"__JP_OBJ__address__city", R"({"address":{"city":"Oslo"}})", "\"Oslo\""},
        Case{"__JP_TEXT__address", R"({"address":{"city":"Oslo"}})", R"("{\"city\":\"Oslo\"}")"},
        Case{"__ST_AsGeoJSON__geom", R"({"geom":{"type":"Point","coordinates":[1,2]}})",
             R"("{\"coordinates\":[1,2],\"type\":\"Point\"}")"},
        Case{"__ST_AsGeoJSON__geom", "{}", "null"},
        // The member named, never the document's first geometry.
        Case{"__ST_Centroid__anything", R"({"geometry":{"type":"Point","coordinates":[10,20]}})", "null"},
        Case{"__ST_Centroid__geometry", R"({"geometry":{"type":"Point","coordinates":[10,20]}})",
             R"({"coordinates":[10.0,20.0],"type":"Point"})"},
        Case{"__ST_Centroid__g", R"({"shape":{"type":"LineString","coordinates":[[0,0],[2,4]]}})", "null"},
        Case{"__ST_Centroid__shape", R"({"shape":{"type":"LineString","coordinates":[[0,0],[2,4]]}})",
             R"({"coordinates":[1.0,2.0],"type":"Point"})"},
        Case{"__ST_Centroid__g", R"({"name":"x"})", "null"},
        Case{"__FUNC__UPPER__name", R"({"name":"ab"})", "\"AB\""},
        Case{"__FUNC__UPPER", R"({"name":"ab"})", std::nullopt},
        Case{"__FUNC__UPPER__name", "[1]", std::nullopt},
        // A field argument of a missing member is null, not the member's name.
        Case{"__FUNC__UPPER__b", "{}", "null"},
        // Texts written before the bracketed form read their literal pieces as they did: a
        // member of that name first; but a CONCAT piece is a member or nothing, as the front
        // end joins CONCAT(first, last) of two members.
        Case{"__FUNC__CONCAT__first__last", R"({"first":"Ann","last":"Lee"})", "\"AnnLee\""},
        Case{"__FUNC__CONCAT__first__-x", R"({"first":"Ann"})", "\"Ann\""},
        Case{"__FUNC__REPLACE__t__a__b", R"({"t":"aa"})", "\"bb\""},
        Case{"__FUNC__SUBSTRING__t__2_3", R"({"t":"abcdef"})", "\"bcd\""},
        // The bracketed form keeps fields and literals apart, "__" inside a literal included.
        Case{R"(__FUNC__CONCAT[{"field":"first"},{"lit":"last"}])", R"({"first":"Ann","last":"Lee"})",
             "\"Annlast\""},
        Case{R"(__FUNC__LOWER[{"lit":"A__B"}])", "{}", "\"a__b\""},
        Case{R"(__FUNC__CONCAT[{"field":"a__b"}])", R"({"a__b":"x"})", "\"x\""},
        Case{R"(__FUNC__UPPER[{"nope":1}])", "{}", std::nullopt},
        // A call inside a call: written before as its text quoted (escapes doubling per
        // level), now as its own bracketed form; both read.
        Case{R"(__FUNC__UPPER[{"call":"__FUNC__CONCAT[{\"call\":\"__FUNC__LOWER__s\"},{\"lit\":\"!\"}]"}])",
             R"({"s":"Ab"})", "\"AB!\""},
        Case{R"(__FUNC__UPPER[{"fn":"CONCAT","args":[{"fn":"LOWER","args":[{"field":"s"}]},{"lit":"!"}]}])",
             R"({"s":"Ab"})", "\"AB!\""},
        Case{R"(__FUNC__UPPER[{"fn":"CONCAT","args":{}}])", "{}", std::nullopt},
        Case{R"(__FUNC__UPPER[{"fn":"NO NAME","args":[]}])", "{}", std::nullopt}));

// A column draws (keeps one value per row for its sort and its row) only where it calls
// UUIDV4; a text or a member spelled so draws nothing.
class DrawsTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(DrawsTest, OnlyACallDraws) {
  EXPECT_EQ(decode_column(GetParam().first).draws, GetParam().second) << GetParam().first;
}

INSTANTIATE_TEST_SUITE_P(
    DecodeColumn, DrawsTest,
    ::testing::Values(
        std::pair{R"x(__FUNC__UUIDV4__)x", true},
        std::pair{"__AS__u\x01__FUNC__UUIDV4__", true},
        std::pair{R"x(__FUNC__UPPER[{"call":"__FUNC__UUIDV4__"}])x", true},
        std::pair{R"x(__FUNC__CONCAT[{"lit":"x"},{"fn":"UPPER","args":[{"fn":"UUIDV4","args":[]}]}])x", true},
        std::pair{R"x(__FUNC__LOWER[{"lit":"UUIDV4()"}])x", false},
        std::pair{R"x(__FUNC__CONCAT[{"lit":"UUIDV4()"},{"field":"_key"}])x", false},
        std::pair{R"x(__FUNC__UPPER__UUIDV4)x", false},
        std::pair{R"x(__CASE__{"branches":[[{"var":"","field":"UUIDV4","op":"Eq","val":"UUIDV4()"},"UUIDV4()"]],"else_val":"x"})x",
                  false}));

TEST(ResolveFunctionArgs, MembersOrTexts) {
  std::string_view args[] = {"first", "last"};
  auto got = resolve_function_args(args, J(R"({"first":"a"})"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to_json(), "\"a\"");
  EXPECT_EQ(got[1].to_json(), "\"last\"");
}

TEST(GeoJson, PointsOfEachType) {
  EXPECT_EQ(geojson_points(J(R"({"type":"Polygon","coordinates":[[[0,0],[1,0]],5,[[2,2]]]})")).size(), 3u);
  auto pts = geojson_points(J(R"({"type":"LineString","coordinates":[[10,50],[11],"x",[12.5,51.5,300],[null,1]]})"));
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[1].lat, 51.5);
  EXPECT_EQ(pts[1].lon, 12.5);
  EXPECT_EQ(geojson_points(J(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[0,1]]],[[[5,5]],[[6,6]]]]})")).size(), 4u);
  EXPECT_TRUE(geojson_points(J(R"({"type":"Circle","coordinates":[1,2]})")).empty());
}

}  // namespace
}  // namespace qd
