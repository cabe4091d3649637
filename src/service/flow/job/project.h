// The project a job works for, read once from the variable "#project". Its text decides which token
// the job's requests carry, which system variables and records they read, which Redis hash and
// which MongoDB database hold the worksheet definitions. It is computed here and only here, and
// passed down: every use sees the same text, or the job is refused before anything is read.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/util/json/json.h"

namespace rowlark::service::flow {

// The field of the token hash that holds the platform-wide token; no project may be named so.
inline constexpr std::string_view kPlatformTokenField = "baseToken";
// A database name has fewer bytes than this.
inline constexpr size_t kMaxProjectIdBytes = 63;

// The text form of "#project": a string's content, null as "", true/false, an object or a list as
// the writer's JSON text; a number as written when written as digits only (optionally signed), so
// a 19-digit id keeps every digit, and otherwise in the writer's form ("1e+21", "1e-7"), refused
// when that form names another number than the one written. `member` is the decoded member and
// `variablesText` the variables' JSON text it was decoded from (numbers are decoded as doubles;
// only the text keeps all the digits). Then CheckProjectId.
[[nodiscard]] Result<std::string> ProjectId(const json::Value& member,
                                            std::string_view variablesText);

// Refuses an id that cannot name one project whole in every place it is used: empty
// ("项目ID变量为空"); otherwise "项目ID无效: <reason>" for invalid UTF-8, a control character (the
// id is then not quoted), more than kMaxProjectIdBytes bytes, a character a database name cannot
// hold (/\. "$*<>:|?), a database name the store reserves (admin, local, config, in any case),
// and kPlatformTokenField.
[[nodiscard]] Status CheckProjectId(std::string_view id);

}  // namespace rowlark::service::flow
