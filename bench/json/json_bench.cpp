// Reading the JSON texts of one bench job (its custom headers, the settings inside them, its
// variables, the access token and a records reply): with the reader's shortcut for well-formed
// documents, and with the full reader alone, which the shortcut must match.
#include <benchmark/benchmark.h>

#include "service/util/json/json.h"

namespace json = rowlark::service::json;

namespace {

const char* const kJobTexts[] = {
    R"({"config":"{\"table\":{\"id\":\"orders\",\"name\":\"orders\",\"title\":\"订单\"},\"selectType\":\"custom\",\"query\":{\"filter\":{\"status\":\"${wanted}\",\"orderTime\":\"今天\",\"@#$or\":[{\"amount\":{\"@#$gte\":\"${minAmount}*2\"}}]},\"limit\":10}}"})",
    R"({"table":{"id":"orders","name":"orders","title":"订单"},"selectType":"custom","query":{"filter":{"status":"${wanted}","orderTime":"今天","@#$or":[{"amount":{"@#$gte":"${minAmount}*2"}}]},"limit":10}})",
    R"({"#project":"demo","wanted":"open","minAmount":1})",
    R"({"tokenType": "Bearer", "expiresAt": 4102444800, "accessToken": "demo-token"})",
    R"({"data":[{"id": "o1", "orderTime": "2026-12-15 09:30:00", "device": {"id": "n1", "name": "1号泵"}, "amount": 12, "status": "open"},{"id": "o2", "orderTime": "2026-12-15 10:05:00", "device": {"id": "n2", "name": "2号泵"}, "amount": 3, "status": "open"}]})",
};

void BM_ReadJobTexts(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* text : kJobTexts) benchmark::DoNotOptimize(json::Unmarshal(text));
  }
}
BENCHMARK(BM_ReadJobTexts);

void BM_ReadJobTextsFully(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* text : kJobTexts) benchmark::DoNotOptimize(json::UnmarshalFullyForTest(text));
  }
}
BENCHMARK(BM_ReadJobTextsFully);

}  // namespace

BENCHMARK_MAIN();
