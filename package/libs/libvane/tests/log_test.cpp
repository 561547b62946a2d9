/*
 * Checks level filtering, message text and stderr output of the vane logger. The fixture replaces
 * the output with a handler that appends each message to its vector. Handler and level are global
 * to the process, so they are set before each fixture test and put back afterwards.
 */
#include <gtest/gtest.h>
#include <libvane/log.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct captured {
	vane::severity s;
	std::string text;
};

// priv is the pointer given to log_set_handler. The text is copied into a std::string, so it need
// not outlive the call.
void capture(vane::severity s, const char *text, void *priv)
{
	static_cast<std::vector<captured> *>(priv)->push_back({s, text});
}

struct vane_log : testing::Test {
	std::vector<captured> lines;
	void SetUp() override
	{
		vane::log_set_handler(capture, &lines);
		vane::log_set_level(vane::severity::info);
	}
	// The handler must go before the fixture is destroyed, or a later message would be appended to
	// a dead vector.
	void TearDown() override
	{
		vane::log_set_handler(nullptr, nullptr);
		vane::log_set_level(vane::severity::info);
	}
};

} // namespace

TEST_F(vane_log, messages_above_the_level_are_dropped)
{
	// Severities follow syslog, where a lower number is more urgent. The level itself is included:
	// notice passes, info does not.
	vane::log_set_level(vane::severity::notice);
	vane::log_msg(vane::severity::err, "kept %d", 1);
	vane::log_msg(vane::severity::notice, "kept %s", "too");
	vane::log_msg(vane::severity::info, "dropped");
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].s, vane::severity::err);
	EXPECT_EQ(lines[0].text, "kept 1");
	EXPECT_EQ(lines[1].text, "kept too");
	EXPECT_FALSE(vane::log_enabled(vane::severity::debug));
	EXPECT_TRUE(vane::log_enabled(vane::severity::crit));
}

TEST_F(vane_log, a_syslog_level_is_clamped_to_the_severities)
{
	vane::log_set_level(42);
	EXPECT_EQ(vane::log_level(), vane::severity::debug);
	vane::log_set_level(-3);
	EXPECT_EQ(vane::log_level(), vane::severity::emerg);
}

TEST_F(vane_log, a_failed_call_is_named_with_its_error_and_errno_is_kept)
{
	// errno and the passed error differ on purpose: the text must come from the argument, and
	// EINTR must still be there afterwards.
	errno = EINTR;
	vane::log_errno(vane::severity::err, EADDRINUSE, "bind", "Cannot listen on %s", "/var/run/cbus.sock");
	EXPECT_EQ(errno, EINTR);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "Cannot listen on /var/run/cbus.sock: bind failed: Address already in use");
}

TEST_F(vane_log, a_long_message_is_cut_not_overrun)
{
	std::string big(5000, 'x');
	vane::log_msg(vane::severity::err, "%s", big.c_str());
	ASSERT_EQ(lines.size(), 1u);
	// 1023 characters plus the terminator make 1024 bytes.
	EXPECT_EQ(lines[0].text.size(), 1023u);
}

TEST(vane_log_output, stderr_lines_carry_the_program_name)
{
	testing::internal::CaptureStderr();
	vane::log_open("prog", vane::log_to_stderr);
	vane::log_msg(vane::severity::warning, "low on %s", "space");
	// Reopening with a null name stops later messages from being logged as "prog".
	vane::log_open(nullptr, vane::log_to_stderr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: low on space\n");
}
