// Running a program without blocking the loop: argv and environment given
// whole (no shell, no PATH search), optional standard input, standard
// output and error collected up to a limit, and a time limit after which
// the program is killed. One record per run, owned by the caller until
// `done` has been called.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <libvane/evloop.h>

namespace admind {

struct child_result {
	int code = -1;          // exit status, or 128 + signal
	bool timed_out = false; // killed at the time limit
	bool truncated = false; // an output went past the limit
	std::string out, err;
};

class child_run {
      public:
	using done_fn = std::function<void(child_result &)>;
	// Reading stdout line by line instead of collecting it: return false to
	// stop reading (the program is then killed).
	using line_fn = std::function<bool(std::string_view line)>;

	child_run() = default;
	~child_run();
	child_run(const child_run &) = delete;
	child_run &operator=(const child_run &) = delete;

	// Starts argv[0] (an absolute path). false when it cannot be started.
	bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string input,
		   int timeout_ms, size_t max_output, done_fn done, line_fn on_line = nullptr);

      private:
	struct pipe_rec {
		evloop_fd fd{};
		child_run *owner = nullptr;
		std::string *buf = nullptr;
		bool open = false;
	};
	static void read_cb(evloop_fd *u, unsigned int);
	static void write_cb(evloop_fd *u, unsigned int);
	static void exit_cb(evloop_process *p, int status);
	static void timeout_cb(evloop_timeout *t);
	void close_pipe(pipe_rec &p);
	void maybe_done();
	void feed_lines();

	struct proc_rec {
		evloop_process p{};
		child_run *owner = nullptr;
	} proc_;
	struct timer_rec {
		evloop_timeout t{};
		child_run *owner = nullptr;
	} timer_;
	pipe_rec out_, err_, in_;
	std::string input_;
	size_t input_off_ = 0;
	size_t max_output_ = 0;
	bool exited_ = false, finished_ = false;
	child_result res_;
	done_fn done_;
	line_fn on_line_;
	size_t line_off_ = 0;
};

} // namespace admind
