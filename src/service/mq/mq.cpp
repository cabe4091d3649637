/*
 * Picks the broker client by the configured type, and turns topics from part lists into one string
 * and back.
 */
#include "service/mq/mq.h"

#include <algorithm>
#include <cctype>

#include "service/mq/mqtt.h"
#include "service/mq/rabbit.h"

namespace rowlark::service::mq {

Result<Component<std::shared_ptr<MQ>>> NewMQ(const config::MQ& mq, const config::MQTT& mqtt,
                                             const config::RabbitMQ& rabbit) {
  std::string type = mq.MQType;
  // Taking unsigned char matters: toupper is undefined for negative char values other than EOF.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (type == "RABBIT") return NewRabbit(rabbit);
  return NewMQTT(mqtt);
}

std::string JoinTopic(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> SplitTopic(std::string_view topic, char separator, int count) {
  std::vector<std::string> parts;
  if (count == 0) return parts;
  size_t start = 0;
  // Stops one part short of a positive count, so "a/b/c" with count 2 gives "a" and "b/c".
  while (count < 0 || static_cast<int>(parts.size()) < count - 1) {
    size_t pos = topic.find(separator, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, pos - start));
    start = pos + 1;
  }
  // Added even when nothing is left: "a/" gives "a" and an empty part, an empty topic one empty
  // part.
  parts.emplace_back(topic.substr(start));
  return parts;
}

}  // namespace rowlark::service::mq
