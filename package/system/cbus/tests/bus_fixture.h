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
#include <string>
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
			"publish": [ "nobody.*" ]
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

} // namespace cbus_test
