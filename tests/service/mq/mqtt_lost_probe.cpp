// Connects to the MQTT broker at argv[1]:argv[2], says "connected" on standard output and waits.
// Losing the connection must end it with status 1; if it is still here after a minute, it exits 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "service/mq/mq.h"

int main(int argc, char** argv) {
  using namespace rowlark::service;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  config::MQTT settings;
  settings.Host = argv[1];
  settings.Port = std::atoll(argv[2]);
  auto mq = mq::NewMQ(config::MQ{}, settings, config::RabbitMQ{});
  if (!mq) {
    std::fprintf(stderr, "%s\n", mq.error().Message().c_str());
    return 2;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 3;
}
