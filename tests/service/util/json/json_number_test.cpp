// The number writer against the reference encoding (a small program on the standard library's
// JSON encoder, built from jsonref/main.go): a table of awkward doubles, then random ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service/util/json/json.h"

namespace json = rowlark::service::json;

namespace {

// One line of the reference's output, split at its tab. If the tab is missing, plain stays empty
// and the comparison fails for that value.
struct Reference {
  std::string json;   // the standard encoding of the double
  std::string plain;  // fewest digits, plain notation
};

// Runs the reference over all `values` at once (one process, one line per value).
std::vector<Reference> RunReference(const std::vector<double>& values) {
  const char* ref = std::getenv("ROWLARK_JSON_REFERENCE");
  // A missing reference fails the test instead of skipping it. The empty result then has the wrong
  // size, and ExpectAsReference stops there.
  if (ref == nullptr || *ref == '\0' || !std::filesystem::exists(ref)) {
    ADD_FAILURE() << "the reference encoder is missing (scripts/setup installs the Go toolchain)";
    return {};
  }
  // The process id in both names keeps test processes that run at the same time from overwriting
  // each other's files.
  const auto dir = std::filesystem::temp_directory_path();
  const auto in = dir / fmt::format("rowlark-jsonref-{}.in", ::getpid());
  const auto out = dir / fmt::format("rowlark-jsonref-{}.out", ::getpid());
  {
    // The stream must be closed before the reference starts, or its last lines could still sit in
    // the buffer; the enclosing block ends its life in time. Values travel as 16 hex digits of
    // their bits, 1.0 as 3ff0000000000000, so no decimal conversion can alter them on the way.
    std::ofstream f(in);
    for (double d : values) f << fmt::format("{:016x}\n", std::bit_cast<uint64_t>(d));
  }
  const int rc = std::system(fmt::format("'{}' < '{}' > '{}'", ref, in.string(), out.string()).c_str());
  std::vector<Reference> refs;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) {
    const size_t tab = line.find('\t');
    refs.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  // Checked after the files are removed, so a failing run leaves none behind. A wrong line count
  // is reported here, and callers have to compare the sizes again before they index.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(refs.size(), values.size());
  return refs;
}

std::string Bits(double d) { return fmt::format("{:016x}", std::bit_cast<uint64_t>(d)); }

// Every value is written as the reference writes it, in both forms, and the written text reads
// back to the same bits (negative zero included).
void ExpectAsReference(const std::vector<double>& values) {
  const auto refs = RunReference(values);
  // The mismatch has already been reported by RunReference. Going on would pair values with the
  // wrong lines or read past the end of refs.
  if (refs.size() != values.size()) return;
  int failures = 0;
  // Stops after 20 mismatches, because one wrong rule in the writer could otherwise print hundreds
  // of thousands of lines.
  for (size_t i = 0; i < values.size() && failures < 20; ++i) {
    const double d = values[i];
    std::string text, plain;
    ASSERT_TRUE(json::AppendNumber(text, d)) << Bits(d);
    ASSERT_TRUE(json::AppendPlainNumber(plain, d)) << Bits(d);
    auto back = json::Unmarshal(text);
    // Bits are compared because 0.0 == -0.0 holds for doubles and would hide a lost sign. The test
    // of back comes before its use, so text that does not parse counts as a failure and is not
    // dereferenced.
    const bool same = text == refs[i].json && plain == refs[i].plain && back &&
                      std::bit_cast<uint64_t>(back->get<double>()) == std::bit_cast<uint64_t>(d);
    if (!same) {
      ++failures;
      ADD_FAILURE() << "bits " << Bits(d) << ": wrote " << text << " / " << plain << ", reference "
                    << refs[i].json << " / " << refs[i].plain
                    << (back ? "" : ", and the text does not read back");
    }
  }
}

std::vector<double> AwkwardDoubles() {
  std::vector<double> v;
  // From 2^53 on, not every whole number is a double, so the shortest digits can differ from the
  // exact value. 2^69 is about 5.9e20 and 2^70 about 1.18e21, so the run also crosses 1e21, where
  // the notation changes.
  for (int p = 53; p <= 70; ++p) v.push_back(std::ldexp(1.0, p));
  // The nextafter entries are the closest doubles below 1e-6, 1e21 and the smallest normal number.
  // They catch a limit that is off by a single step, which round values would miss.
  for (double d : {1234567890123456789.0, 9223372036854775807.0, 9007199254740993.0, -1234567890123456789.0,
                   12345678901234567890.0, 18446744073709551615.0, 99999999999999999999.0,
                   1e-6, std::nextafter(1e-6, 0.0), 1e-7, 1.5e-7, 1e21, std::nextafter(1e21, 0.0),
                   -1e21, 1e20, 123456789012345678901.0, std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min(), std::nextafter(std::numeric_limits<double>::min(), 0.0),
                   -0.0, 0.0, 0.1 + 0.2, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                   5e-324, 2.2250738585072014e-308, 1e100, 1.7976931348623157e308, 0.1, 1.0 / 3, 100.0, 1.5,
                   -123456789.125, 1e-10, 123e-20, 5e-7, 9.999999999999999e20, 1e22, 4.35e-7}) {
    v.push_back(d);
  }
  return v;
}

TEST(JsonNumberWriter, AwkwardDoublesAsTheReferenceWritesThem) { ExpectAsReference(AwkwardDoubles()); }

TEST(JsonNumberWriter, RandomDoublesAsTheReferenceWritesThem) {
  const uint64_t seed = std::random_device{}();
  // The seed is new on each run, so a failure can be repeated only with the number this trace
  // prints.
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  std::vector<double> v;
  // Random bit patterns cover every exponent; the other two draws cover the plain range densely.
  while (v.size() < 200000) {
    const double d = std::bit_cast<double>(rng());
    // Patterns with all exponent bits set are infinities or NaN, which the writer refuses. They
    // are dropped, and the loop goes on until 200000 finite values are kept.
    if (std::isfinite(d)) v.push_back(d);
  }
  // The range reaches past both changes of notation, at 1e-6 and 1e21. Drawing the exponent evenly
  // gives small and large magnitudes the same share.
  std::uniform_real_distribution<double> exponent(-8, 23);
  for (int i = 0; i < 100000; ++i) {
    const double d = std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1);
    v.push_back(d);
    // The rounded twin is a whole number, or zero for small values, with the sign kept. A draw of
    // -0.3 gives -0.
    v.push_back(std::round(d));
  }
  // Whole numbers up to 2^64, rounded to the nearest double on conversion.
  for (int i = 0; i < 50000; ++i) v.push_back(static_cast<double>(rng()));
  ExpectAsReference(v);
}

TEST(JsonNumberReader, NegativeZeroKeepsItsSign) {
  // The sign must survive for each number form of negative zero, and "-0e3" comes back as "-0".
  // The quoted "-0", the -10 and the member name with an escaped quote show that similar text
  // elsewhere is left alone.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"-0", "-0"},
      {"[-0,0,-0.0,-0e3,\"-0\",-10]", "[-0,0,-0,-0,\"-0\",-10]"},
      {R"({"a\"-0":-0,"b":[1e-7,-0]})", R"({"a\"-0":-0,"b":[1e-7,-0]})"},
  };
  for (const auto& c : cases) {
    auto v = json::Unmarshal(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(*json::Marshal(*v), c.out);
  }
}

}  // namespace
