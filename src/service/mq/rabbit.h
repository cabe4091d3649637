// The RabbitMQ side of the message queue: one AMQP 0-9-1 connection. Exchange and queue names come
// from the context of each call (values "exchange" and "queue", texts).
//
// Threads: the connection is not thread-safe, so every use of it happens under one lock, never held
// while waiting for the server. A reader thread owns the socket between calls: it answers
// heartbeats and server-side closes, settles publish confirms and hands deliveries to the
// consumers. Each consumer has one delivery thread that runs its handler, so the handler calls of
// one consumer come one after another in delivery order. Publishes take turns on one channel kept
// in confirm mode; each waits (at most 10 s, or its context's deadline) for the server's answer,
// so a refused publish is reported to its caller. Every consumer has a channel of its own.
// The reader and the delivery threads belong to the client: the cleanup closes the connection
// (which cancels every consumer), joins the reader, lets each delivery thread hand over what it
// holds and joins it.
#pragma once

#include <memory>

#include "service/mq/mq.h"

namespace rowlark::service::mq {

// Connects and logs in (heartbeat 10 s). Failure: "创建AMQP客户端错误: " and the client's error.
// The cleanup closes the connection and logs "rabbitmq close error: ..." if that fails.
[[nodiscard]] Result<Component<std::shared_ptr<MQ>>> NewRabbit(const config::RabbitMQ& settings);

}  // namespace rowlark::service::mq
