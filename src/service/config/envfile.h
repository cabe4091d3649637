// Environment files read the way systemd reads EnvironmentFile= and credentials handed to a
// service: NAME=VALUE lines, '#' and ';' comments, single quotes (literal), double quotes (a
// backslash unescapes one of the four characters " \ ` $, joins the lines before a line break, and
// is kept before anything else), outside quotes a backslash escapes the next character or joins
// the next line; whitespace around names and unquoted values dropped; a quoted value may span
// lines; the later of two assignments wins; a UTF-8 byte order mark is skipped. Unlike systemd,
// which skips what it cannot use, a line it would skip is refused, since the file holds secrets
// that must not go missing silently. Errors name the line, never its text.
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/error.h"

namespace rowlark::service::config {

// Name to value, in the file's final state.
using EnvValues = std::map<std::string, std::string>;

// The largest file read: the size of a credential systemd hands over.
inline constexpr size_t kMaxEnvFileBytes = 1 << 20;

// Parses the text of an environment file. Errors read "line N: <what is wrong>".
[[nodiscard]] Result<EnvValues> ParseEnvFile(std::string_view text);

// Reads and parses one regular file of at most kMaxEnvFileBytes. Errors start with the path.
[[nodiscard]] Result<EnvValues> ReadEnvFile(const std::string& path);

// The variable that names the credential holding the overrides, and its default name.
inline constexpr const char* kCredentialVariable = "ROWLARK_CREDENTIAL";
inline constexpr const char* kDefaultCredential = "rowlark.env";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnvironment(const char* name);

// The overrides of the credential $CREDENTIALS_DIRECTORY/$ROWLARK_CREDENTIAL (default
// "rowlark.env"): none outside a service with credentials, or when the default credential is
// absent; a named credential that is absent is an error.
[[nodiscard]] Result<EnvValues> ReadCredentialOverrides(const EnvLookup& env = ProcessEnvironment);

}  // namespace rowlark::service::config
