// Runs query-options objects and stage lists against one collection of the shared MongoDB client,
// and the single-document helpers built on it. The operations keep no state; they may run on any
// thread. An options object is changed in place and must not be shared between concurrent calls.
// A failure of the driver (or of decoding) is returned with its text unchanged; when building the
// stages fails, nothing is sent to the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/errors/error.h"
#include "service/stores/mongodb/mongodb.h"
#include "service/stores/mongodb/pipeline/keys.h"
#include "service/stores/mongodb/pipeline/query_option.h"
#include "service/stores/mongodb/pipeline/stages.h"
#include "service/util/json/json.h"

namespace rowlark::service::stores::mongodb {

// One collection of one database, reached through the shared client.
struct Collection {
  std::shared_ptr<Client> client;
  std::string database;
  std::string name;
};

// The documents chosen by `options` (stages of BuildFindFilterOld) into `result`, and their count
// when "withCount" or "withoutBody" asks for it (0 otherwise).
[[nodiscard]] Result<int64_t> FindFilterOld(const Context& ctx, const Collection& coll,
                                            std::vector<json::Value>& result,
                                            json::Value& options);
// The same with the stages of BuildFindFilterLimitOld.
[[nodiscard]] Result<int64_t> FindFilterLimitOld(const Context& ctx, const Collection& coll,
                                                 std::vector<json::Value>& result,
                                                 json::Value& options);
// Runs `stages` with disk use allowed; `result` becomes the documents, "_id" written "id".
[[nodiscard]] Status FindPipeline(const Context& ctx, const Collection& coll,
                                  std::vector<json::Value>& result, const json::Value& stages);
// The number of documents `stages` produce (0 when none).
[[nodiscard]] Result<int64_t> FindCount(const Context& ctx, const Collection& coll,
                                        const json::Value& stages);

// The document whose "_id" equals `id`; none: kNoDocuments (errors::Code::kNotFound).
[[nodiscard]] Status FindByID(const Context& ctx, const Collection& coll, json::Value& result,
                              std::string_view id);
// Inserts `document` with its "id" members written "_id".
[[nodiscard]] Result<InsertOneResult> SaveOne(const Context& ctx, const Collection& coll,
                                              json::Value document);
// {"$set": fields} on the document whose "_id" equals `id`.
[[nodiscard]] Result<UpdateResult> UpdateByID(const Context& ctx, const Collection& coll,
                                              std::string_view id, const json::Value& fields);
[[nodiscard]] Result<DeleteResult> DeleteByID(const Context& ctx, const Collection& coll,
                                              std::string_view id);
[[nodiscard]] Result<DeleteResult> DeleteMany(const Context& ctx, const Collection& coll,
                                              const json::Value& condition);
// {"$set": fields} on every document of the collection.
[[nodiscard]] Result<UpdateResult> UpdateAll(const Context& ctx, const Collection& coll,
                                             const json::Value& fields);

}  // namespace rowlark::service::stores::mongodb
