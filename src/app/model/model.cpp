/*
 * Carries out the storage operations of QueryExt in two layers. The plain functions take a chosen
 * collection and call the mongodb helpers or, for replacing and for updating by condition, the
 * client itself. The QueryExt methods as a rule turn a Where into a Collection and call the plain
 * function of the same name. List reads collect their documents and count in Collect, while plain
 * writes pass through Done, which keeps only success or the error. CheckName and CheckID share
 * CheckUnique, which is itself built on QueryExt::Query.
 */
#include "app/model/model.h"

#include <fmt/format.h>

#include "service/stores/mongodb/bson.h"

namespace rowlark::app::model {
namespace {

// Drops the value of a driver result, such as a count, and passes its error on unchanged. Being
// generic over the result type, it serves every write below.
Status Done(const auto& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

json::Value IDFilter(std::string_view id) { return json::Value{{"_id", std::string(id)}}; }

// Fills a Found from an operation that fills a list and returns a count.
template <typename T, typename Run>
Result<Found<T>> Collect(Run run) {
  // `run` fills the list in place and its return value becomes Count, so Count is whatever the
  // operation reports and need not equal the list's size: FindPipelineStruct returns 0 even when
  // it has filled the list. On error the partly filled Found is discarded.
  Found<T> found;
  auto count = run(found.Documents);
  if (!count) return std::unexpected(count.error());
  found.Count = *count;
  return found;
}

// A value as it appears in a message: a text as it is, anything else as its JSON text.
std::string PlainText(const json::Value& v) {
  // A text is returned without JSON quotes, so the name A appears in a message as A, not "A"; the
  // number 5 appears as 5. A value that cannot be written as JSON gives an empty text.
  if (v.is_string()) return v.get<std::string>();
  auto text = json::Marshal(v);
  return text ? *text : std::string();
}

}  // namespace

// --- functions on a chosen collection ---

Result<int64_t> FindPipeline(const Context& ctx, const mongodb::Collection& coll,
                             std::vector<json::Value>& result, const json::Value& stages) {
  if (auto found = mongodb::FindPipeline(ctx, coll, result, stages); !found) {
    return std::unexpected(found.error());
  }
  // The count is the final size of `result`. Collect passes in an empty list, so there it is the
  // number of documents found.
  return static_cast<int64_t>(result.size());
}

Result<int64_t> FindCount(const Context& ctx, const mongodb::Collection& coll,
                          const json::Value& stages) {
  return mongodb::FindCount(ctx, coll, stages);
}

Result<int64_t> Query(const Context& ctx, const mongodb::Collection& coll,
                      std::vector<json::Value>& result, json::Value& options) {
  return mongodb::FindFilterOld(ctx, coll, result, options);
}

Result<int64_t> QueryLimit(const Context& ctx, const mongodb::Collection& coll,
                           std::vector<json::Value>& result, json::Value& options) {
  return mongodb::FindFilterLimitOld(ctx, coll, result, options);
}

Status Get(const Context& ctx, const mongodb::Collection& coll, json::Value& result,
           std::string_view id) {
  return mongodb::FindByID(ctx, coll, result, id);
}

Status Create(const Context& ctx, const mongodb::Collection& coll, json::Value document) {
  // Either key counts as an id of the document's own, whatever its value: {"name": "A"} gets a new
  // "_id", {"id": "7"} keeps "7". The is_object test comes first because only an object can be
  // given a member; any other value goes to SaveOne as it is.
  if (document.is_object() && !document.contains("_id") && !document.contains("id")) {
    document["_id"] = mongodb::NewObjectID();
  }
  return Done(mongodb::SaveOne(ctx, coll, std::move(document)));
}

Status Update(const Context& ctx, const mongodb::Collection& coll, std::string_view id,
              const json::Value& fields) {
  return Done(mongodb::UpdateByID(ctx, coll, id, fields));
}

Status UpdateAll(const Context& ctx, const mongodb::Collection& coll, const json::Value& fields) {
  return Done(mongodb::UpdateAll(ctx, coll, fields));
}

Status Replace(const Context& ctx, const mongodb::Collection& coll, std::string_view id,
               const json::Value& document) {
  // Calls the client directly with a filter built here, in which the id is matched as text, and
  // hands `document` over without any change.
  return Done(coll.client->ReplaceOne(ctx, coll.database, coll.name, IDFilter(id), document));
}

Status Delete(const Context& ctx, const mongodb::Collection& coll, std::string_view id) {
  return Done(mongodb::DeleteByID(ctx, coll, id));
}

Status DeleteMany(const Context& ctx, const mongodb::Collection& coll,
                  const json::Value& condition) {
  return Done(mongodb::DeleteMany(ctx, coll, condition));
}

Status UpdateMany(const Context& ctx, const mongodb::Collection& coll,
                  const json::Value& condition, const json::Value& update) {
  // The empty braces stand for default-constructed options, so both forms of the update share one
  // path.
  return UpdateManyWithOption(ctx, coll, condition, update, {});
}

Status UpdateManyWithOption(const Context& ctx, const mongodb::Collection& coll,
                            const json::Value& condition, const json::Value& update,
                            const mongodb::UpdateOptions& options) {
  return Done(coll.client->UpdateMany(ctx, coll.database, coll.name, condition, update, options));
}

// --- the data-access object ---

mongodb::Collection QueryExt::CollectionOf(std::string_view dbName, std::string_view name) const {
  // Copies both names into strings, because the parameters are only views of the caller's text.
  return mongodb::Collection{DB, std::string(dbName), std::string(name)};
}

Result<Found<json::Value>> QueryExt::Query(const Context& ctx, Where where,
                                           json::Value options) const {
  return Collect<json::Value>([&](std::vector<json::Value>& documents) {
    // The `model::` prefix is needed: inside the class a bare Query would find the member and hide
    // the free function. The same holds for the other methods that forward to a function of their
    // own name. `options` is this method's own copy, so changes made through the non-const
    // reference do not reach the caller.
    return model::Query(ctx, CollectionOf(where), documents, options);
  });
}

Result<Found<json::Value>> QueryExt::QueryLimit(const Context& ctx, Where where,
                                                json::Value options) const {
  return Collect<json::Value>([&](std::vector<json::Value>& documents) {
    return model::QueryLimit(ctx, CollectionOf(where), documents, options);
  });
}

Result<json::Value> QueryExt::Get(const Context& ctx, Where where, std::string_view id) const {
  // Starts as an empty object rather than null, and is returned only when the lookup succeeds.
  json::Value document = json::Value::object();
  if (auto got = model::Get(ctx, CollectionOf(where), document, id); !got) {
    return std::unexpected(got.error());
  }
  return document;
}

Status QueryExt::Create(const Context& ctx, Where where, json::Value document) const {
  return model::Create(ctx, CollectionOf(where), std::move(document));
}

Status QueryExt::Update(const Context& ctx, Where where, std::string_view id,
                        const json::Value& fields) const {
  return model::Update(ctx, CollectionOf(where), id, fields);
}

Status QueryExt::UpdateAll(const Context& ctx, Where where, const json::Value& fields) const {
  return model::UpdateAll(ctx, CollectionOf(where), fields);
}

Result<Found<json::Value>> QueryExt::FindPipeline(const Context& ctx, Where where,
                                                  const json::Value& stages) const {
  return Collect<json::Value>([&](std::vector<json::Value>& documents) {
    return model::FindPipeline(ctx, CollectionOf(where), documents, stages);
  });
}

Result<Found<entity::EventHandlerMongo>> QueryExt::FindPipelineHandler(
    const Context& ctx, Where where, const json::Value& stages) const {
  return Collect<entity::EventHandlerMongo>([&](std::vector<entity::EventHandlerMongo>& documents) {
    // Naming the template argument turns Decode into one concrete function that can be passed
    // along. A document it cannot decode fails the whole call, and no handlers are returned.
    return model::FindPipelineStruct(ctx, CollectionOf(where), documents, stages,
                                     entity::Decode<entity::EventHandlerMongo>);
  });
}

Result<int64_t> QueryExt::FindCount(const Context& ctx, const mongodb::Collection& collection,
                                    const json::Value& stages) const {
  // The collection brings its own client, so this object's DB plays no part here.
  return model::FindCount(ctx, collection, stages);
}

Status QueryExt::Replace(const Context& ctx, Where where, std::string_view id,
                         const json::Value& document) const {
  return model::Replace(ctx, CollectionOf(where), id, document);
}

Status QueryExt::Delete(const Context& ctx, Where where, std::string_view id) const {
  return model::Delete(ctx, CollectionOf(where), id);
}

Status QueryExt::DeleteMany(const Context& ctx, Where where, const json::Value& condition) const {
  return model::DeleteMany(ctx, CollectionOf(where), condition);
}

Result<mongodb::InsertManyResult> QueryExt::SaveManyWithoutConvert(
    const Context& ctx, Where where, const json::Value& documents) const {
  // Goes straight to the client and returns the full insert result, where the other writes keep
  // only success or error.
  return DB->InsertMany(ctx, where.dbName, where.tableName, documents);
}

Status QueryExt::UpdateMany(const Context& ctx, Where where, const json::Value& condition,
                            const json::Value& update) const {
  return model::UpdateMany(ctx, CollectionOf(where), condition, update);
}

Status QueryExt::UpdateManyWithOption(const Context& ctx, Where where, const json::Value& condition,
                                      const json::Value& update,
                                      const mongodb::UpdateOptions& options) const {
  return model::UpdateManyWithOption(ctx, CollectionOf(where), condition, update, options);
}

namespace {

// The shared steps of the uniqueness checks: look for records in "report" whose `key` equals the
// document's value; a record found is acceptable only when it is the one being edited (`id`).
// The value is compared with "$eq" so that an object in the document cannot act as an operator.
Status CheckUnique(const QueryExt& dao, const Context& ctx, std::string_view dbName,
                   const json::Value& document, const char* key, std::string_view id,
                   std::string_view new_message, std::string_view edit_message) {
  // A document that is not an object, or that lacks the key, has nothing to compare and passes
  // without a query. An update that leaves the name out is therefore accepted.
  if (!document.is_object()) return {};
  auto value = document.find(key);
  if (value == document.end()) return {};
  json::Value options = {{"filter", {{key, {{"$eq", *value}}}}}};
  // `dbName` alone converts to a Where, whose default table is "report".
  auto found = dao.Query(ctx, dbName, std::move(options));
  if (!found) return std::unexpected(found.error());
  if (found->Documents.empty()) return {};
  const std::string text = PlainText(*value);
  // With no id the record is new, so any hit at all is a conflict.
  if (id.empty()) {
    return Fail(fmt::format(fmt::runtime(new_message), text), service::errors::Code::kInvalidArgument);
  }
  const json::Value& first = found->Documents.front();
  // The stored id must be a text before it can be compared with `id`; a missing id or one of
  // another type is an error of its own, not a match.
  auto first_id = first.find("id");
  if (first_id == first.end() || !first_id->is_string()) {
    return Fail(std::string(kErrFoundIDType), service::errors::Code::kInvalidArgument);
  }
  // Saving name "A" for record "7" passes when the record found has id "7", since it is the one
  // being edited; a found id of "9" gives the edit message.
  if (first_id->get<std::string>() == id) return {};
  // The message arrives as a parameter, so fmt cannot check it at compile time and needs
  // fmt::runtime. Each message must hold one "{}" at most, as `text` is the only argument.
  return Fail(fmt::format(fmt::runtime(edit_message), text),
              service::errors::Code::kInvalidArgument);
}

}  // namespace

Status QueryExt::CheckName(const Context& ctx, std::string_view dbName,
                           const json::Value& document, std::string_view id) const {
  // New and edited records get different messages here, while CheckID uses one message for both.
  return CheckUnique(*this, ctx, dbName, document, "name", id, kErrNameTaken, kErrRecordNameTaken);
}

Status QueryExt::CheckID(const Context& ctx, std::string_view dbName, const json::Value& document,
                         std::string_view id) const {
  // Giving record "7" the id "9" fails if "9" is in use, because the record found has an id other
  // than "7"; keeping "7" finds the record itself and passes.
  return CheckUnique(*this, ctx, dbName, document, "id", id, kErrIDTaken, kErrIDTaken);
}

std::shared_ptr<QueryExt> NewQueryExt(std::shared_ptr<mongodb::Client> db,
                                      std::shared_ptr<service::stores::redisdb::Client> redis) {
  // Moves both pointers in, so the object shares ownership and the clients live at least as long
  // as it does.
  return std::make_shared<QueryExt>(QueryExt{std::move(db), std::move(redis)});
}

}  // namespace rowlark::app::model
