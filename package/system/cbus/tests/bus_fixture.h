// A private bus for one test: cbusd on a socket in a fresh temporary
// directory (reachable by unprivileged users), with its own access files,
// and the test server publishing `test` and `system`. Everything started
// is killed and removed again in TearDown, also when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <cbus/cbus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libvane/tlvmsg.h>
#include <libvane/tlvmsg_json.h>

namespace cbus_test {

// A child process killed (and reaped) when the handle goes away.
class child {
      public:
	child() = default;
	// Starts argv; with ready, waits until the child prints "ready".
	child(std::vector<std::string> argv, bool ready)
	{
		int out[2];
		if (pipe(out) < 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			dup2(out[1], STDOUT_FILENO);
			close(out[0]);
			close(out[1]);
			std::vector<char *> args;
			for (auto &a : argv)
				args.push_back(a.data());
			args.push_back(nullptr);
			execv(args[0], args.data());
			_exit(127);
		}
		close(out[1]);
		if (ready) {
			std::string got;
			char c;
			while (got.find("ready") == std::string::npos && read(out[0], &c, 1) == 1)
				got += c;
		}
		close(out[0]);
	}
	child(child &&o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
	child &operator=(child &&o) noexcept
	{
		stop();
		pid_ = o.pid_;
		o.pid_ = -1;
		return *this;
	}
	~child() { stop(); }
	pid_t pid() const { return pid_; }
	// Waits for the child to end by itself; its wait status.
	int wait()
	{
		int status = -1;
		if (pid_ > 0)
			waitpid(pid_, &status, 0);
		pid_ = -1;
		return status;
	}
	void stop()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}

      private:
	pid_t pid_ = -1;
};

inline int count_fds(pid_t pid)
{
	int n = 0;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	for ([[maybe_unused]] auto &e : std::filesystem::directory_iterator(dir))
		n++;
	return n;
}

// Pss_Anon of a process in kB (-1 when unreadable): its own memory.
inline long pss_anon_kb(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
	std::string key;
	long kb;
	while (in >> key) {
		if (key == "Pss_Anon:" && in >> kb)
			return kb;
	}
	return -1;
}

// User plus system CPU time of a process in clock ticks.
inline long cpu_ticks(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(in, line);
	auto close = line.rfind(')');
	if (close == std::string::npos)
		return -1;
	std::istringstream rest(line.substr(close + 2));
	std::string field;
	long utime = 0, stime = 0;
	// After the name: state is field 3; utime and stime are fields 14 and 15.
	for (int i = 3; i <= 15 && rest >> field; i++) {
		if (i == 14)
			utime = std::stol(field);
		if (i == 15)
			stime = std::stol(field);
	}
	return utime + stime;
}

// Runs fn in a child process as the user "nobody"; the child's exit status
// is fn's result. Returns the child's pid (-1 when it cannot start).
template <class F>
pid_t as_nobody(F fn)
{
	passwd *pw = getpwnam("nobody");
	if (!pw)
		return -1;
	uid_t uid = pw->pw_uid;
	gid_t gid = pw->pw_gid;
	pid_t pid = fork();
	if (pid == 0) {
		if (setgroups(0, nullptr) || setgid(gid) || setuid(uid))
			_exit(100);
		_exit(fn());
	}
	return pid;
}

// The exit status of a child started by as_nobody (-1 when it did not exit).
inline int child_status(pid_t pid)
{
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// Retries until pred() holds or about two seconds have passed.
template <class F>
bool eventually(F pred)
{
	for (int i = 0; i < 200; i++) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return pred();
}

// A message built from JSON text.
struct msg {
	tlv_buf b{};
	explicit msg(const char *json = "{}")
	{
		tlv_buf_init(&b, 0);
		if (!tlvmsg_add_json_from_string(&b, json))
			ADD_FAILURE() << "bad JSON in test: " << json;
	}
	~msg() { tlv_buf_free(&b); }
	msg(const msg &) = delete;
	msg &operator=(const msg &) = delete;
	tlv_attr *root() { return tlv_buf_root(&b); }
};

inline std::string to_json(const tlv_attr *table)
{
	char *s = tlvmsg_format_json(table, true);
	std::string r = s ? s : "<malformed>";
	std::free(s);
	return r;
}

// Collects the replies of a call as JSON texts.
inline void collect_cb(cbus_request *req, int, tlv_attr *msg)
{
	static_cast<std::vector<std::string> *>(req->priv)->push_back(to_json(msg));
}

class cbus_bus : public ::testing::Test {
      protected:
	std::string dir;
	std::string sock;
	std::string acl;
	child daemon;
	child server;

	void SetUp() override
	{
		char tmpl[] = "/tmp/cbus-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		// Unprivileged test peers must reach the socket.
		chmod(dir.c_str(), 0755);
		sock = dir + "/run/cbus.sock";
		acl = dir + "/acl.d";
		std::filesystem::create_directory(acl);
		std::filesystem::copy_file(CBUS_SHIPPED_ACL_DIR "/rore-base.json", acl + "/rore-base.json");
		std::ofstream(acl + "/test.json") << R"({
			"user": "nobody",
			"access": { "test": { "methods": [ "whoami", "sub*" ] } },
			"publish": [ "nobody.*" ],
			"send": [ "nobody.*" ]
		})";
		std::ofstream(acl + "/broken.json") << "{ not json";
		start_daemon();
		start_server();
	}

	void TearDown() override
	{
		server.stop();
		daemon.stop();
		std::error_code ec;
		std::filesystem::remove_all(dir, ec);
	}

	void start_daemon()
	{
		daemon = child({CBUSD_PATH, "-s", sock, "-A", acl}, false);
		ASSERT_TRUE(eventually([&] {
			cbus_context *c = cbus_connect(sock.c_str());
			cbus_free(c);
			return c != nullptr;
		})) << "cbusd did not come up";
	}

	void start_server() { server = child({SERVER_PATH, "-s", sock}, true); }

	cbus_context *connect()
	{
		cbus_context *c = cbus_connect(sock.c_str());
		EXPECT_NE(c, nullptr);
		return c;
	}

	// Object names currently on the bus.
	std::vector<std::string> objects(cbus_context *c)
	{
		std::vector<std::string> names;
		cbus_lookup(
			c, nullptr,
			[](cbus_context *, cbus_object_data *o, void *p) {
				static_cast<std::vector<std::string> *>(p)->push_back(o->path);
			},
			&names);
		return names;
	}

	// Calls object.method with JSON arguments; replies land in out.
	int call(cbus_context *c, const char *object, const char *method, const char *json,
		 std::vector<std::string> *out = nullptr, int timeout_ms = 5000)
	{
		uint32_t id;
		int ret = cbus_lookup_id(c, object, &id);
		if (ret)
			return ret;
		msg m(json);
		std::vector<std::string> scratch;
		return cbus_invoke(c, id, method, m.root(), collect_cb, out ? out : &scratch, timeout_ms);
	}
};

// A raw connection speaking bytes instead of the library.
struct raw_peer {
	int fd = -1;
	explicit raw_peer(const std::string &path)
	{
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
		if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
			close(fd);
			fd = -1;
		}
	}
	~raw_peer()
	{
		if (fd >= 0)
			close(fd);
	}
	// True when the daemon closes the connection within a second (greeting skipped).
	bool closed_by_daemon(int ms = 1000)
	{
		char buf[4096];
		for (;;) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, ms) <= 0)
				return false;
			ssize_t n = read(fd, buf, sizeof(buf));
			if (n <= 0)
				return true;
		}
	}
};

inline std::vector<uint8_t> be32(uint32_t v)
{
	return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Header for type with a root attribute of the given payload.
inline std::vector<uint8_t> message(uint8_t version, uint8_t type, std::vector<uint8_t> payload, uint32_t root_hdr = 0)
{
	std::vector<uint8_t> m = {version, type, 0, 1, 0, 0, 0, 0};
	auto h = be32(root_hdr ? root_hdr : static_cast<uint32_t>(4 + payload.size()));
	m.insert(m.end(), h.begin(), h.end());
	m.insert(m.end(), payload.begin(), payload.end());
	return m;
}

inline std::vector<uint8_t> attr(int id, std::vector<uint8_t> payload)
{
	auto m = be32((uint32_t(id) << 24) | uint32_t(4 + payload.size()));
	m.insert(m.end(), payload.begin(), payload.end());
	while (m.size() % 4)
		m.push_back(0);
	return m;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> r;
	for (auto &p : parts)
		r.insert(r.end(), p.begin(), p.end());
	return r;
}

} // namespace cbus_test
