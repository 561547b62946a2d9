// Commits by real processes of the cfg tool: concurrent writers, and a
// writer killed between writing the new file and renaming it.
#include "testdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <chrono>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed on by spawn(), so a child sees the caller's whole environment plus the extra variables.
extern char **environ;

namespace {

// Starts the tool with its own path as argv[0] and returns the pid, or -1 if it could not be
// started. The child belongs to the caller, who must reap it with wait_status().
pid_t spawn(const char *tool, const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
	std::vector<std::string> all{tool};
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	// Pointers are taken only once the string vector is complete. Adding a string later could move
	// the others and leave these pointers dangling.
	for (auto &a : all)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	// Extra variables go in front of the inherited ones, so a lookup that scans from the front
	// meets the test's value first.
	std::vector<std::string> envs(env);
	for (char **e = environ; *e; e++)
		envs.emplace_back(*e);
	std::vector<char *> envp;
	for (auto &e : envs)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	pid_t pid;
	if (posix_spawn(&pid, tool, nullptr, nullptr, argv.data(), envp.data()) != 0)
		return -1;
	return pid;
}

// Folds both ways of ending into one number, as a shell does: the exit code, or 128 plus the
// signal, so SIGKILL gives 128 + 9 = 137. -1 means that waitpid itself failed.
int wait_status(pid_t pid)
{
	int st;
	while (waitpid(pid, &st, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int run(const char *tool, const std::vector<std::string> &args)
{
	pid_t pid = spawn(tool, args);
	return pid < 0 ? -1 : wait_status(pid);
}

// With a shared savedir the writers also compete for one delta file; with separate ones they meet
// only at the config directory.
struct concurrency_case {
	const char *title;
	bool shared_savedir;
	int writers;
	int rounds;
};

class cfg_concurrent : public ::testing::TestWithParam<concurrency_case> {};

// Each round adds an option no other round uses, such as w2_7=7, so a lost update shows up as a
// missing option.
TEST_P(cfg_concurrent, every_writers_change_lands)
{
	const auto &k = GetParam();
	temp_tree t;
	t.write("config/pkg", "config t s\n option keep 'x'\n");
	std::vector<pid_t> kids;
	for (int w = 0; w < k.writers; w++) {
		std::string save = k.shared_savedir ? t.save() : t.save() + std::to_string(w);
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// The child only runs the tool; assertions stay in the parent.
			int bad = 0;
			for (int i = 0; i < k.rounds; i++) {
				std::string opt = "pkg.s.w" + std::to_string(w) + "_" + std::to_string(i) + "=" +
						  std::to_string(i);
				bad |= run(CFG_TOOL, {"-c", t.conf(), "-P", save, "set", opt}) != 0;
				bad |= run(CFG_TOOL, {"-c", t.conf(), "-P", save, "commit", "pkg"}) != 0;
			}
			// _exit keeps the child from unwinding into gtest or destroying its copy of the
			// temp_tree. The status is 1 if any round failed, because bad only gathers bits.
			_exit(bad);
		}
		kids.push_back(pid);
	}
	for (pid_t pid : kids)
		EXPECT_EQ(wait_status(pid), 0);

	auto c = make_ctx(t);
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "pkg", &p), CFG_OK);
	cfg_section *s = cfg_lookup_section(p, "s");
	ASSERT_NE(s, nullptr);
	// The extra 1 is the option "keep" from the starting file: 1 + 3 * 40 = 121 for own_savedirs
	// and 1 + 4 * 50 = 201 for shared_savedir.
	EXPECT_EQ(s->options.size(), size_t(1 + k.writers * k.rounds));
	for (int w = 0; w < k.writers; w++)
		for (int i = 0; i < k.rounds; i++) {
			const char *v = cfg_lookup_option_string(s, "w" + std::to_string(w) + "_" + std::to_string(i));
			ASSERT_NE(v, nullptr) << w << " " << i;
			EXPECT_EQ(std::string(v), std::to_string(i));
		}
	EXPECT_FALSE(t.exists("config/.pkg.cfg-new"));
}

INSTANTIATE_TEST_SUITE_P(writers, cfg_concurrent,
			 ::testing::Values(concurrency_case{"own_savedirs", false, 3, 40},
					   concurrency_case{"shared_savedir", true, 4, 50}),
			 [](const auto &tp) { return std::string(tp.param.title); });

// Polls up to 1000 times with 10 ms between tries, so it gives up after about ten seconds.
bool wait_for_file(const temp_tree &t, const std::string &rel)
{
	for (int i = 0; i < 1000; i++) {
		if (t.exists(rel))
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

TEST(cfg_killed_writer, leaves_the_old_file_and_the_lock_free)
{
	temp_tree t;
	const std::string old = "config t s\n\toption a 'old'\n";
	t.write("config/pkg", old);
	// Separate savedirs keep the two changes apart: each commit carries only its own writer's
	// delta.
	std::string save_a = t.save() + "a", save_b = t.save() + "b";
	ASSERT_EQ(run(CFG_TESTHOOKS_TOOL, {"-c", t.conf(), "-P", save_a, "set", "pkg.s.a=new"}), 0);
	ASSERT_EQ(run(CFG_TOOL, {"-c", t.conf(), "-P", save_b, "set", "pkg.s.b=2"}), 0);

	std::string marker = t.root + "/paused";
	pid_t a = spawn(CFG_TESTHOOKS_TOOL, {"-c", t.conf(), "-P", save_a, "commit", "pkg"},
			{"CFG_TEST_PAUSE_BEFORE_RENAME=" + marker});
	ASSERT_GT(a, 0);
	// FAIL() returns from the test at once, so the paused child has to be killed and reaped first.
	if (!wait_for_file(t, "paused")) {
		kill(a, SIGKILL);
		wait_status(a);
		FAIL() << "writer never reached the rename";
	}
	// The new content is complete on disk beside the untouched file.
	EXPECT_EQ(t.read("config/.pkg.cfg-new"), "config t 's'\n\toption a 'new'\n\n");
	EXPECT_EQ(t.read("config/pkg"), old);

	// A second writer waits for the lock the paused one holds.
	pid_t b = spawn(CFG_TOOL, {"-c", t.conf(), "-P", save_b, "commit", "pkg"});
	ASSERT_GT(b, 0);
	// Gives the second writer time to get as far as the lock. With WNOHANG, waitpid returns 0 only
	// while the child is still running.
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	int st;
	EXPECT_EQ(waitpid(b, &st, WNOHANG), 0) << "commit did not wait for the lock";

	// SIGKILL cannot be caught, so the writer gets no chance to clean up. That the second writer
	// then finishes shows the lock goes away with the process that held it.
	kill(a, SIGKILL);
	EXPECT_EQ(wait_status(a), 128 + SIGKILL);
	EXPECT_EQ(wait_status(b), 0);
	// Option a is still 'old': the second commit built on the real file, not on the leftover
	// .pkg.cfg-new.
	EXPECT_EQ(t.read("config/pkg"), "config t 's'\n\toption a 'old'\n\toption b '2'\n\n");
	// The killed writer's change is still staged and lands on its next commit.
	EXPECT_TRUE(t.exists("savea/pkg"));
	ASSERT_EQ(run(CFG_TOOL, {"-c", t.conf(), "-P", save_a, "commit", "pkg"}), 0);
	EXPECT_EQ(t.read("config/pkg"), "config t 's'\n\toption a 'new'\n\toption b '2'\n\n");
	EXPECT_FALSE(t.exists("config/.pkg.cfg-new"));
}

TEST(cfg_killed_writer, hook_is_absent_from_the_shipped_tool)
{
	temp_tree t;
	t.write("config/pkg", "config t s\n");
	ASSERT_EQ(run(CFG_TOOL, {"-c", t.conf(), "-P", t.save(), "set", "pkg.s.a=1"}), 0);
	// Passes the same variable as the test above. If the hook were built in, the marker file would
	// appear.
	pid_t pid = spawn(CFG_TOOL, {"-c", t.conf(), "-P", t.save(), "commit", "pkg"},
			  {"CFG_TEST_PAUSE_BEFORE_RENAME=" + t.root + "/paused"});
	ASSERT_GT(pid, 0);
	EXPECT_EQ(wait_status(pid), 0);
	EXPECT_FALSE(t.exists("paused"));
	EXPECT_EQ(t.read("config/pkg"), "config t 's'\n\toption a '1'\n\n");
}

} // namespace
