// Pieces of the Redis protocol and of cluster routing shared by the two clients: reply conversion,
// hash slots, redirection errors, the CLUSTER SLOTS reply and addresses. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/error.h"
#include "service/stores/redisdb/reply.h"

struct redisReply;

namespace rowlark::service::stores::redisdb {

inline constexpr int kSlotCount = 16384;

Reply FromHiredis(const redisReply* r);

// CRC16 (XMODEM) as Redis Cluster uses it.
uint16_t Crc16(std::string_view data);
// The key's hash slot: of the text inside the first non-empty {...} if there is one.
int KeySlot(std::string_view key);

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381". An empty host in the address means
// the host of the node that answered, which the caller fills in.
struct Redirect {
  bool ask = false;
  int slot = 0;
  std::string addr;
};
std::optional<Redirect> ParseRedirect(std::string_view error_text);

// What the cluster client does with one reply of a slot's node.
enum class ClusterAnswer {
  kDone,     // the reply is the command's (an error reply included)
  kMoved,    // the slot has a new owner: update the map, send there
  kAsk,      // the key is being imported by another node: send there once, with ASKING
  kWait,     // the slot is busy (a migration step, a node loading its data): wait, send again
  kRefresh,  // the cluster is healing (down, or a master missing): wait, read the map, send again
};
ClusterAnswer ClassifyReply(const Reply& reply);

// The same for the replies of MULTI, the queued commands and EXEC on one slot. A MOVED anywhere
// moves the whole transaction; ASK is followed only when every queued command got it, to one node
// (a transaction cannot be split between two); a partial ASK, or one on EXEC (keys that left while
// the commands were queued), waits for the migration to move the rest.
struct TransactionAnswer {
  ClusterAnswer answer = ClusterAnswer::kDone;
  std::optional<Redirect> redirect;  // for kMoved and kAsk
};
TransactionAnswer ClassifyTransaction(const std::vector<Reply>& replies);

struct SlotRange {
  int first = 0;
  int last = 0;
  std::string addr;  // the master
};
// The master of every range of a CLUSTER SLOTS reply; an empty host becomes `default_host`.
[[nodiscard]] Result<std::vector<SlotRange>> ParseClusterSlots(const Reply& reply,
                                                               std::string_view default_host);

struct HostPort {
  std::string host;
  int port = 0;
};
// "host:port" or "[v6]:port".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view addr);
std::string JoinHostPort(std::string_view host, int port);

}  // namespace rowlark::service::stores::redisdb
