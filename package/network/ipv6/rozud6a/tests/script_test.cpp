// The status script: a newer call ends a waiting one; a resumable state
// that is still waiting keeps its name, and the delay counts from the
// first call.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "rozud6a.h"

bool process_signals()
{
	return false;
}

namespace {

using namespace std::chrono_literals;

struct script_dir {
	std::string dir, script, out;
	script_dir()
	{
		char tmpl[] = "/tmp/rozud6a-script.XXXXXX";
		dir = mkdtemp(tmpl);
		script = dir + "/record.sh";
		out = dir + "/calls";
		std::ofstream(script) << "#!/bin/sh\necho \"$1 $2 ${ADDRESSES-unset}\" >>" << out << "\n";
		chmod(script.c_str(), 0755);
		script_init(script, "eth9");
	}
	~script_dir() { std::system(("rm -rf " + dir).c_str()); }
	std::string calls() const
	{
		std::ifstream f(out);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}
};

TEST(Rozud6aScript, UpdatedSupersedingAWaitingBoundRunsBound)
{
	script_dir d;
	client = client_state{};
	client.bound = true;
	script_call("bound", 2, true);
	std::this_thread::sleep_for(1s);
	script_call("updated", 0, false);
	std::this_thread::sleep_for(700ms);
	EXPECT_EQ(d.calls(), "eth9 bound \n");
	std::this_thread::sleep_for(2s);
	EXPECT_EQ(d.calls(), "eth9 bound \n") << "the waiting call was ended";
}

TEST(Rozud6aScript, SecondInformedRestartsTheRemainingDelay)
{
	// The second call comes 2 s into the first one's 5 s: the script runs
	// once, 3 s after it (not 5 s, as a fresh delay would).
	script_dir d;
	client = client_state{};
	script_call("informed", 5, true);
	std::this_thread::sleep_for(2s);
	auto start = std::chrono::steady_clock::now();
	script_call("informed", 5, true);
	while (d.calls().empty() && std::chrono::steady_clock::now() - start < 7s)
		std::this_thread::sleep_for(50ms);
	auto waited = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(d.calls(), "eth9 informed unset\n");
	EXPECT_GE(waited, 2500ms);
	EXPECT_LT(waited, 4500ms);
}

} // namespace
