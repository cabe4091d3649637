// The message queue the platform's services talk over: publish, consume and unsubscribe on topics
// given as lists of parts. One implementation speaks MQTT 3.1.1, the other AMQP 0-9-1; which one
// is a deployment choice (`MQType`). Every operation is safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/settings.h"
#include "service/context/cleanup.h"
#include "service/context/context.h"
#include "service/errors/error.h"

namespace rowlark::service::mq {

// Called once per arriving message with the topic (or routing key) as received, that topic split
// by the consumer's split count, and the payload bytes. MQTT handlers may run concurrently and in
// any order; the handlers of one RabbitMQ consumer run one after another in delivery order.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;

  // Starts delivering the messages of `topic` to `handler`, splitting each received topic into at
  // most `split_count` parts (0 gives none, a negative count all of them).
  [[nodiscard]] virtual Status Consume(const Context& ctx, const std::vector<std::string>& topic,
                                       int split_count, Handler handler) = 0;
  [[nodiscard]] virtual Status Publish(const Context& ctx, const std::vector<std::string>& topic,
                                       std::string_view payload) = 0;
  [[nodiscard]] virtual Status UnSubscription(const Context& ctx,
                                              const std::vector<std::string>& topic) = 0;

  // The service began to stop: from now on a lost connection is only logged, so the stop runs to
  // its end (while serving, a lost MQTT connection ends the process).
  virtual void Stopping() {}
};

// Connects to the RabbitMQ server when `mq.MQType` upper-cased is "RABBIT", to the MQTT broker
// otherwise. The cleanup disconnects.
[[nodiscard]] Result<Component<std::shared_ptr<MQ>>> NewMQ(const config::MQ& mq,
                                                           const config::MQTT& mqtt,
                                                           const config::RabbitMQ& rabbit);

// Topic parts joined with the broker's level separator ("/" for MQTT, "." for AMQP).
std::string JoinTopic(const std::vector<std::string>& parts, char separator);

// `topic` cut at each separator into at most `count` parts, the last one keeping the rest;
// a count of 0 gives no parts, a negative one all of them.
std::vector<std::string> SplitTopic(std::string_view topic, char separator, int count);

}  // namespace rowlark::service::mq
