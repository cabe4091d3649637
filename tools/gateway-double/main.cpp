// A local workflow gateway for demos and black-box runs: serves the gateway protocol on
// 127.0.0.1:<port>, hands out the jobs of a JSON file, and prints every CompleteJob and FailJob it
// receives as one JSON line on standard output.
//
//   gateway-double --port 26500 --jobs jobs.json [--exit-after N]
//                  [--feed-rate R --feed-total N] [--restart-pause MS] [--brief 1]
//
// The file holds an array of jobs (or {"jobs": [...]}); each job may give "type" (default
// "searchExTableRecord"), "customHeaders" (an object; a value that is not a text is written as its
// JSON text), "variables" (an object), "retries" (default 3), "elementId", "bpmnProcessId".
// Numbers in the file are read as doubles. With --exit-after the program ends (status 0) once N
// requests were accepted. With --feed-rate the jobs are not all there at start: R jobs a second
// are added, taken from the file in turn, until N were added. SIGUSR1 restarts the gateway as a
// real one restarts: it is gone for --restart-pause ms (default 2000), its jobs kept. With
// --brief 1 the answer lines leave out the variables and carry "activatedAt" and "at" (epoch
// milliseconds of the job's latest activation and of the answer), and the gateway keeps none of a
// completed job's variables (a long run's memory stays flat).
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "gateway_double.h"
#include "service/util/json/json.h"

namespace {

using rowlark::testing::gateway::Answer;
using rowlark::testing::gateway::GatewayDouble;
using rowlark::testing::gateway::JobSpec;
namespace json = rowlark::service::json;

int Usage(const std::string& why) {
  std::cerr << "gateway-double: " << why << "\n"
            << "usage: gateway-double --port PORT --jobs FILE [--exit-after N]\n";
  return 2;
}

std::string Text(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  auto written = json::Marshal(v);
  return written ? *written : std::string();
}

rowlark::Result<std::vector<JobSpec>> ReadJobs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return rowlark::Fail(fmt::format("cannot read {}", path));
  std::ostringstream s;
  s << in.rdbuf();
  auto doc = json::Unmarshal(s.str());
  if (!doc) return rowlark::Fail(fmt::format("{}: {}", path, doc.error().Message()));
  const json::Value* list = &*doc;
  if (doc->is_object() && doc->contains("jobs")) list = &(*doc)["jobs"];
  if (!list->is_array()) return rowlark::Fail(fmt::format("{}: expected an array of jobs", path));

  std::vector<JobSpec> jobs;
  for (const auto& j : *list) {
    if (!j.is_object()) return rowlark::Fail(fmt::format("{}: a job is not an object", path));
    JobSpec scripted;
    if (j.contains("type")) scripted.type = Text(j["type"]);
    if (j.contains("customHeaders")) {
      if (!j["customHeaders"].is_object()) return rowlark::Fail(fmt::format("{}: customHeaders is not an object", path));
      json::Value headers = json::Value::object();
      for (const auto& [name, value] : j["customHeaders"].items()) headers[name] = Text(value);
      scripted.customHeaders = Text(headers);
    }
    if (j.contains("variables")) {
      if (!j["variables"].is_object()) return rowlark::Fail(fmt::format("{}: variables is not an object", path));
      scripted.variables = Text(j["variables"]);
    }
    if (j.contains("retries") && j["retries"].is_number()) scripted.retries = static_cast<int32_t>(j["retries"].get<double>());
    if (j.contains("elementId")) scripted.elementId = Text(j["elementId"]);
    if (j.contains("bpmnProcessId")) scripted.bpmnProcessId = Text(j["bpmnProcessId"]);
    jobs.push_back(std::move(scripted));
  }
  return jobs;
}

// One line per answer; the variables are embedded as sent when they are valid JSON.
std::string Line(const Answer& a, bool brief) {
  std::string out = "{\"rpc\":";
  json::AppendQuoted(out, a.rpc);
  out += fmt::format(",\"jobKey\":{},\"status\":{}", a.jobKey, static_cast<int>(a.status));
  if (brief) out += fmt::format(",\"activatedAt\":{},\"at\":{}", a.activatedAt, a.at);
  if (a.job) {
    out += ",\"bpmnProcessId\":";
    json::AppendQuoted(out, a.job->bpmnProcessId);
    out += ",\"elementId\":";
    json::AppendQuoted(out, a.job->elementId);
  }
  if (a.rpc == "CompleteJob" && brief) {
    out += fmt::format(",\"variablesBytes\":{}", a.variables.size());
  } else if (a.rpc == "CompleteJob") {
    out += ",\"variables\":";
    if (!a.variables.empty() && json::Unmarshal(a.variables)) {
      out += a.variables;
    } else {
      json::AppendQuoted(out, a.variables);
    }
  } else {
    out += fmt::format(",\"retries\":{},\"errorMessage\":", a.retries);
    json::AppendQuoted(out, a.errorMessage);
    out += fmt::format(",\"retryBackOff\":{}", a.retryBackOff);
  }
  out += "}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  std::string jobsPath;
  long exitAfter = 0;
  double feedRate = 0;
  long feedTotal = 0;
  long restartPauseMs = 2000;
  bool brief = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    try {
      if (arg == "--port") {
        port = std::stoi(value);
      } else if (arg == "--jobs") {
        jobsPath = value;
      } else if (arg == "--exit-after") {
        exitAfter = std::stol(value);
      } else if (arg == "--feed-rate") {
        feedRate = std::stod(value);
      } else if (arg == "--feed-total") {
        feedTotal = std::stol(value);
      } else if (arg == "--restart-pause") {
        restartPauseMs = std::stol(value);
      } else if (arg == "--brief") {
        brief = value != "0";
      } else {
        return Usage("unknown option " + arg);
      }
    } catch (const std::exception&) {
      return Usage("bad value for " + arg + ": " + value);
    }
  }
  if (port < 0 || port > 65535) return Usage("--port is required");

  std::vector<JobSpec> jobs;
  if (!jobsPath.empty()) {
    auto read = ReadJobs(jobsPath);
    if (!read) {
      std::cerr << "gateway-double: " << read.error().Message() << "\n";
      return 1;
    }
    jobs = std::move(*read);
  }

  if (feedRate > 0 && (jobs.empty() || feedTotal <= 0)) return Usage("--feed-rate needs --jobs and --feed-total");

  // Signals are taken by sigwait below; blocked before any thread starts, so every thread has them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  GatewayDouble::Options options;
  options.port = port;
  options.keepVariables = !brief;
  GatewayDouble gw(options);
  std::mutex out;
  gw.OnAnswer([&](const Answer& a) {
    std::string line = Line(a, brief);
    std::lock_guard lock(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  if (auto started = gw.Start(); !started) {
    std::cerr << "gateway-double: " << started.error().Message() << "\n";
    return 1;
  }
  std::atomic<bool> done{false};
  std::thread feeder;
  if (feedRate > 0) {
    feeder = std::thread([&] {
      const auto step = std::chrono::duration<double>(1.0 / feedRate);
      const auto start = std::chrono::steady_clock::now();
      for (long i = 0; i < feedTotal && !done; ++i) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * i));
        gw.AddJob(jobs[static_cast<size_t>(i) % jobs.size()]);
      }
    });
    std::cerr << "gateway-double: listening on " << gw.Address() << ", adding " << feedRate
              << " jobs a second until " << feedTotal << "\n";
  } else {
    for (auto& j : jobs) gw.AddJob(std::move(j));
    std::cerr << "gateway-double: listening on " << gw.Address() << " with " << jobs.size() << " jobs\n";
  }
  auto end = [&](int status) {
    done = true;
    if (feeder.joinable()) feeder.join();
    gw.Stop();
    return status;
  };

  if (exitAfter > 0 && feedRate <= 0) {
    while (!gw.WaitForAccepted(static_cast<size_t>(exitAfter), std::chrono::hours(1))) {
    }
    return end(0);
  }
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig != SIGUSR1) return end(0);
    gw.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(restartPauseMs));
    if (auto started = gw.Start(); !started) {
      std::cerr << "gateway-double: " << started.error().Message() << "\n";
      return end(1);
    }
    std::cerr << "gateway-double: restarted\n";
  }
}
