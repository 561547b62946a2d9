/*
 * Checks small helpers: hex text, shell names, the owning file descriptor, and the guards for TLV
 * buffers and JSON objects.
 */
#include <gtest/gtest.h>
#include <libvane/guards.h>
#include <libvane/text.h>
#include <libvane/tlvmsg.h>
#include <libvane/unique_fd.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

TEST(vane_text, hex_round_trips_and_refuses_bad_text)
{
	const std::vector<std::uint8_t> bytes{0x00, 0x01, 0xab, 0xff};
	EXPECT_EQ(vane::hex_encode(bytes), "0001abff");
	EXPECT_EQ(vane::hex_encode({}), "");
	EXPECT_EQ(vane::hex_decode("0001ABff"), bytes);
	EXPECT_EQ(vane::hex_decode(""), std::vector<std::uint8_t>{});
	// Covers an odd number of digits and characters that are not hex. " 0" and "00-1" have an even
	// length, so there it is the character that is refused.
	struct {
		const char *text;
	} bad[] = {{"0"}, {"abc"}, {"0g"}, {" 0"}, {"00-1"}};
	for (auto &b : bad)
		EXPECT_FALSE(vane::hex_decode(b.text)) << b.text;

	std::uint8_t out[2];
	// This form fills a fixed array and returns the byte count: four digits give 2 bytes, while
	// six would need 3.
	EXPECT_EQ(vane::hex_decode("beef", out), 2u);
	EXPECT_EQ(out[0], 0xbe);
	EXPECT_FALSE(vane::hex_decode("beef00", out)) << "more than fits";
}

TEST(vane_text, shell_names)
{
	// A name needs ASCII letters, digits or underscores and may not be empty or start with a
	// digit.
	struct {
		const char *name;
		bool ok;
	} cases[] = {{"a", true},    {"_", true},    {"lan_6", true}, {"A9", true},   {"", false},   {"9a", false},
		     {"a-b", false}, {"a b", false}, {"é", false},    {"a.b", false}, {"a=1", false}};
	for (auto &c : cases)
		EXPECT_EQ(vane::is_shell_name(c.name), c.ok) << c.name;
}

TEST(vane_unique_fd, closes_once_and_moves)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	{
		vane::unique_fd r(fds[0]);
		vane::unique_fd w(fds[1]);
		vane::unique_fd moved(std::move(r));
		EXPECT_FALSE(r); // NOLINT(bugprone-use-after-move): a moved-from owner holds nothing
		EXPECT_EQ(moved.get(), fds[0]);
		// release gives up ownership without closing, so the same descriptor can be handed back
		// through reset.
		int kept = w.release();
		EXPECT_EQ(kept, fds[1]);
		w.reset(kept);
	}
	// The inner scope has ended, so both descriptors must be closed and fcntl fails on them.
	EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
	EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

TEST(vane_guards, tlv_buffer_builds_and_resets)
{
	vane::tlv_buffer b;
	ASSERT_TRUE(b.ok());
	tlvmsg_add_string(b, "name", "lan");
	unsigned int full = b.len();
	EXPECT_GT(full, sizeof(tlv_attr));
	ASSERT_TRUE(b.reset());
	EXPECT_EQ(b.len(), sizeof(tlv_attr));

	vane::json_ptr o(json_object_new_object());
	// The outer object takes ownership of the new integer, so json_ptr has only one object to
	// release.
	json_object_object_add(o.get(), "k", json_object_new_int(1));
	EXPECT_STREQ(json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), "{\"k\":1}");
}
