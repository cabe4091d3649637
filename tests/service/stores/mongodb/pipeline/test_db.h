// A client on the MongoDB-protocol test server named by ROWLARK_MONGO_URI, and a fresh database
// per test. A missing address fails the test with a message rather than skipping it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "service/stores/mongodb/mongodb.h"
#include "service/util/json/json.h"
#include "support/env/env.h"

namespace rowlark::testing_db {

namespace mongodb = service::stores::mongodb;
namespace json = service::json;

inline std::shared_ptr<mongodb::Client> TestClient() {
  const std::string uri = rowlark::testing::RequiredEnv("ROWLARK_MONGO_URI", "mongo");
  if (uri.empty()) return nullptr;
  auto client = mongodb::NewClient(mongodb::Options{.uri = uri});
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    return nullptr;
  }
  return *client;
}

// The current test's own database, dropped so that it starts empty.
inline std::string FreshDatabase(mongodb::Client& client) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("t_") + info->test_suite_name() + "_" + info->name();
  for (char& c : name) {
    if (c == '/' || c == '.') c = '_';
  }
  auto dropped = client.DropDatabase(service::Context::Background(), name);
  EXPECT_TRUE(dropped.has_value()) << dropped.error().Message();
  return name;
}

inline json::Value J(std::string_view text) {
  auto v = json::Unmarshal(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

}  // namespace rowlark::testing_db
