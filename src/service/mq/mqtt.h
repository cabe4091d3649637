// The MQTT side of the message queue: one MQTT 3.1.1 client with QoS 0 publish and subscribe.
// The client runs its own network threads; every arriving message is handed to each matching
// handler through a bounded queue to a pool of handler threads, so handlers run concurrently.
// Threads: the pool belongs to the client; the cleanup disconnects, gives queued and running
// handlers 250 ms, drops what is still queued and joins the pool. Losing the connection ends the
// process with status 1, unless the service began to stop (MQ::Stopping): then it is only logged.
#pragma once

#include <memory>
#include <string_view>

#include "service/mq/mq.h"

namespace rowlark::service::mq {

// Connects and waits for the outcome. Failure: "创建MQTT客户端错误: " and the client's error.
[[nodiscard]] Result<Component<std::shared_ptr<MQ>>> NewMQTT(const config::MQTT& settings);

// True when the MQTT topic filter `filter` (with "+" and "#" wildcards) matches `topic`.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace rowlark::service::mq
