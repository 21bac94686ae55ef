/*
 * Spreads numbered tasks over copies of this program and gathers their answers through pipes.
 * RunTasks starts the workers, polls their pipes, and hands each complete JSON line to take()
 * through TakeLines; ServeShard is the other end, writing those lines to a stdout that Start has
 * turned into the pipe. One thread does all the reading, so take() is not called concurrently, but
 * results from different workers arrive interleaved. A worker's end is seen as end of file on its
 * pipe, after which it is reaped.
 */
#include "tools/zulsim/WorkerPool.h"

#include <CLI/CLI.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "tools/zulsim/CommandLine.h"

namespace zulsim::tool {

using nlohmann::json;

namespace {

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // bytes after the last complete line
};

std::string SelfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) {
    throw std::runtime_error("cannot find this program's own file to start workers");
  }
  // readlink writes no terminating null, so the length has to be passed along.
  return std::string(path, static_cast<size_t>(length));
}

Worker Start(const std::string &program, const std::vector<std::string> &args, unsigned index,
             unsigned count) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
  }
  std::vector<std::string> words = args;
  words.push_back("--worker");
  words.push_back(std::to_string(index) + "/" + std::to_string(count));
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  // The pointers go into words, so it must not grow or change from here until execv.
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // A worker never outlives the run that started it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If the parent was already gone
    // by then, the child has a new parent id and leaves here.
    if (getppid() != parent) {
      _exit(3);
    }
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; the parent then reports a worker that exited with status 127.
    _exit(127);
  }
  // While the parent held this write end, the pipe would not reach end of file when the worker
  // exits, and RunTasks would wait forever. Closing it before the next fork also keeps later
  // workers from inheriting it.
  close(pipe_fds[1]);
  return Worker{pid, pipe_fds[0], {}};
}

// Handles the complete lines in pending and leaves an unfinished tail for the next read. A task
// number out of range or answered twice throws before take() sees it, so each k is delivered at
// most once.
void TakeLines(Worker &worker, const Take &take, uint64_t total, std::vector<bool> &seen) {
  size_t start = 0;
  for (size_t end; (end = worker.pending.find('\n', start)) != std::string::npos; start = end + 1) {
    json line = json::parse(worker.pending.begin() + static_cast<long>(start),
                            worker.pending.begin() + static_cast<long>(end));
    const uint64_t k = line.at("task").get<uint64_t>();
    if (k >= total || seen[k]) {
      throw std::runtime_error("a worker answered for a task it was not given");
    }
    seen[k] = true;
    take(k, std::move(line.at("result")));
  }
  worker.pending.erase(0, start);
}

std::string EndText(int status) {
  if (WIFSIGNALED(status)) {
    return "was killed by signal " + std::to_string(WTERMSIG(status));
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

void AddBatchOptions(CLI::App *command, BatchOptions &options, const std::string &cases) {
  command->add_flag("--json", options.json, "Print the report as one JSON document");
  AddOutputOption(command, "--junit", options.junit,
                  "Also write JUnit XML to FILE: one test case per " + cases +
                      ", the replay command in each failure");
  AddNumber(command, "--jobs", options.jobs, 1, 256,
            "Boot in this many worker processes (the output is the same)");
  command->add_flag("--wall-time", options.wall_time, "Also report the wall time taken");
  command->add_option("--worker", options.worker)->group("");
}

Shard ParseShard(const std::string &text, const std::string &option) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) {
    throw CLI::ValidationError(option, "'" + text + "' is not I/N (shard I of N, from 0)");
  }
  Shard shard;
  // The count is read first because it bounds the index: "2/4" is accepted, while in "4/4" the
  // index exceeds its limit of 3.
  shard.count = static_cast<unsigned>(
      ParseNumber(text.substr(slash + 1), option + " (N of I/N)", 1, 1024));
  shard.index = static_cast<unsigned>(
      ParseNumber(text.substr(0, slash), option + " (I of I/N)", 0, shard.count - 1));
  return shard;
}

uint64_t ShardTasks(uint64_t total, Shard shard) {
  // Rounds up the tasks left from the shard's first one. For 10 tasks, shard 1/4 has (10 - 1 + 3)
  // / 4 = 3 (tasks 1, 5, 9) and shard 2/4 has 11 / 4 = 2 (tasks 2, 6). The comparison keeps the
  // unsigned subtraction from wrapping when there are fewer tasks than shards.
  return total > shard.index ? (total - shard.index + shard.count - 1) / shard.count : 0;
}

int ServeShard(uint64_t total, Shard shard, const Task &task) {
  for (uint64_t k = shard.index; k < total; k += shard.count) {
    // dump() without an indent escapes line breaks inside strings, so each answer stays on one
    // line, as TakeLines needs.
    std::cout << json{{"task", k}, {"result", task(k)}}.dump() << "\n";
  }
  return FinishStdout() ? 0 : 2;
}

void RunTasks(uint64_t total, unsigned jobs, const std::vector<std::string> &args,
              const Task &task, const Take &take) {
  if (jobs <= 1 || total <= 1) {
    for (uint64_t k = 0; k < total; ++k) {
      take(k, task(k));
    }
    return;
  }
  // No more workers than tasks, so each has at least one to run.
  const unsigned count = static_cast<unsigned>(std::min<uint64_t>(jobs, total));
  const std::string program = SelfPath();
  std::vector<Worker> workers;
  for (unsigned i = 0; i < count; ++i) {
    workers.push_back(Start(program, args, i, count));
  }
  std::vector<bool> seen(total, false);
  std::string failure;
  size_t open = workers.size();
  while (open > 0) {
    // Rebuilt each round from the workers still open; polled[i] is the owner of fds[i]. The
    // pointers hold because the workers vector no longer grows.
    std::vector<pollfd> fds;
    std::vector<Worker *> polled;
    for (Worker &worker : workers) {
      if (worker.fd >= 0) {
        fds.push_back({worker.fd, POLLIN, 0});
        polled.push_back(&worker);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(std::string("waiting for workers: ") + std::strerror(errno));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      Worker &worker = *polled[i];
      char buffer[65536];
      const ssize_t got = read(worker.fd, buffer, sizeof(buffer));
      if (got > 0) {
        worker.pending.append(buffer, static_cast<size_t>(got));
        // After a failure the pipes are still read but the data is no longer parsed. Otherwise a
        // worker could block on a full pipe and never be reaped. Only the first failure is kept,
        // and an exception from take() counts as one.
        if (failure.empty()) {
          try {
            TakeLines(worker, take, total, seen);
          } catch (const std::exception &error) {
            failure = std::string("a worker's answer made no sense: ") + error.what();
          }
        }
        continue;
      }
      if (got < 0 && errno == EINTR) {
        continue;
      }
      close(worker.fd);
      worker.fd = -1;
      --open;
      int status = 0;
      waitpid(worker.pid, &status, 0);
      if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && failure.empty()) {
        failure = "worker " + std::to_string(&worker - workers.data()) + " " + EndText(status);
      }
    }
  }
  if (failure.empty()) {
    // Catches workers that exited with status 0 but left tasks unanswered, including a last line
    // cut off before its line break, which stays in pending unparsed.
    for (uint64_t k = 0; k < total; ++k) {
      if (!seen[k]) {
        failure = "no worker answered for task " + std::to_string(k);
        break;
      }
    }
  }
  if (!failure.empty()) {
    // Thrown only once every worker has been reaped. By then take() may have received some
    // results, so the caller must not treat them as a full set.
    throw std::runtime_error(failure);
  }
}

}  // namespace zulsim::tool
