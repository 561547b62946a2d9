// Sections converted to tlvmsg tables and read back with tlvmsg_parse.
#include "testdir.h"

#include <libvane/tlvmsg.h>

#include <gtest/gtest.h>

namespace {

// These index both policy and the parsed table tb, so their order must match the entries of policy
// exactly.
enum {
	P_STR,
	P_BOOL,
	P_BOOL_BAD,
	P_I32,
	P_I32_NEG,
	P_I32_HEX,
	P_I16_OVER,
	P_I64,
	P_DBL,
	P_ARR_LIST,
	P_ARR_WORDS,
	P_STR_GIVEN_LIST,
	P_INT_BAD,
	P_UNSPEC,
	P_ABSENT,
	P_I16,
	P_BOOL_NO,
	P_COUNT
};

const tlvmsg_policy policy[P_COUNT] = {
	{"str", TLVMSG_TYPE_STRING},    {"flag", TLVMSG_TYPE_BOOL},   {"flag_bad", TLVMSG_TYPE_BOOL},
	{"num", TLVMSG_TYPE_INT32},     {"neg", TLVMSG_TYPE_INT32},   {"hex", TLVMSG_TYPE_INT32},
	{"small", TLVMSG_TYPE_INT16},   {"big", TLVMSG_TYPE_INT64},   {"ratio", TLVMSG_TYPE_DOUBLE},
	{"dns", TLVMSG_TYPE_ARRAY},     {"words", TLVMSG_TYPE_ARRAY}, {"notlist", TLVMSG_TYPE_STRING},
	{"num_bad", TLVMSG_TYPE_INT32}, {"any", TLVMSG_TYPE_UNSPEC},  {"absent", TLVMSG_TYPE_STRING},
	{"short", TLVMSG_TYPE_INT16},   {"off", TLVMSG_TYPE_BOOL},
};

// One conversion case per option: 40000 is above the 16-bit maximum of 32767, 9000000000 needs
// more than 32 bits, and "notlist" is a list where the policy wants a string. "unknown" is not in
// the policy, while the policy's "absent" has no line here.
const char section[] = "config t s\n"
		       " option str 'hello world'\n"
		       " option flag 'enabled'\n"
		       " option flag_bad 'maybe'\n"
		       " option num '42'\n"
		       " option neg '-7'\n"
		       " option hex '0x1F'\n"
		       " option small '40000'\n"
		       " option big '9000000000'\n"
		       " option ratio '0.25'\n"
		       " list dns '1.1.1.1'\n"
		       " list dns '::1'\n"
		       " option words ' a  b\tc '\n"
		       " list notlist 'x'\n"
		       " option num_bad '12abc'\n"
		       " option any 'text'\n"
		       " option short '-32768'\n"
		       " option off 'no'\n"
		       " option unknown 'skipped'\n";

std::vector<std::string> strings_of(const tlv_attr *arr)
{
	std::vector<std::string> r;
	const tlv_attr *cur;
	unsigned rem;
	tlvmsg_for_each_attr(cur, arr, rem)
	{
		// EXPECT rather than ASSERT, because the fatal macros cannot be used in a function that
		// returns a value.
		EXPECT_EQ(tlvmsg_type(cur), TLVMSG_TYPE_STRING);
		r.push_back(tlvmsg_get_string(cur));
	}
	return r;
}

TEST(cfg_to_blob, converts_as_the_policy_says)
{
	temp_tree t;
	t.write("config/p", section);
	auto c = make_ctx(t);
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_OK);

	tlv_buf b{};
	ASSERT_EQ(tlv_buf_init(&b, 0), 0);
	cfg_blob_param_list list{P_COUNT, policy};
	// Values that do not convert are left out, and the call still gives CFG_OK.
	ASSERT_EQ(cfg_to_blob(&b, cfg_lookup_section(p, "s"), &list), CFG_OK);

	tlv_attr *tb[P_COUNT];
	// Entries without a matching field come back null, which is how the skipped cases are checked
	// below.
	ASSERT_EQ(tlvmsg_parse(policy, P_COUNT, tb, tlv_data(b.head), tlv_len(b.head)), 0);
	ASSERT_TRUE(tb[P_STR]);
	EXPECT_STREQ(tlvmsg_get_string(tb[P_STR]), "hello world");
	ASSERT_TRUE(tb[P_BOOL]);
	EXPECT_TRUE(tlvmsg_get_bool(tb[P_BOOL]));
	ASSERT_TRUE(tb[P_BOOL_NO]);
	EXPECT_FALSE(tlvmsg_get_bool(tb[P_BOOL_NO]));
	EXPECT_FALSE(tb[P_BOOL_BAD]);
	ASSERT_TRUE(tb[P_I32]);
	EXPECT_EQ(tlvmsg_get_u32(tb[P_I32]), 42u);
	ASSERT_TRUE(tb[P_I32_NEG]);
	EXPECT_EQ(int32_t(tlvmsg_get_u32(tb[P_I32_NEG])), -7);
	ASSERT_TRUE(tb[P_I32_HEX]);
	EXPECT_EQ(tlvmsg_get_u32(tb[P_I32_HEX]), 31u);
	EXPECT_FALSE(tb[P_I16_OVER]);
	ASSERT_TRUE(tb[P_I16]);
	EXPECT_EQ(int16_t(tlvmsg_get_u16(tb[P_I16])), -32768);
	ASSERT_TRUE(tb[P_I64]);
	EXPECT_EQ(tlvmsg_get_u64(tb[P_I64]), 9000000000ull);
	ASSERT_TRUE(tb[P_DBL]);
	EXPECT_DOUBLE_EQ(tlvmsg_get_double(tb[P_DBL]), 0.25);
	ASSERT_TRUE(tb[P_ARR_LIST]);
	EXPECT_EQ(strings_of(tb[P_ARR_LIST]), (std::vector<std::string>{"1.1.1.1", "::1"}));
	ASSERT_TRUE(tb[P_ARR_WORDS]);
	// The plain string ' a  b\tc ' is split at spaces and tabs, and runs of blanks give no empty
	// items.
	EXPECT_EQ(strings_of(tb[P_ARR_WORDS]), (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_FALSE(tb[P_STR_GIVEN_LIST]);
	EXPECT_FALSE(tb[P_INT_BAD]);
	ASSERT_TRUE(tb[P_UNSPEC]);
	EXPECT_STREQ(tlvmsg_get_string(tb[P_UNSPEC]), "text");
	EXPECT_FALSE(tb[P_ABSENT]);

	// Exactly the named, convertible options and nothing else.
	int fields = 0;
	const tlv_attr *cur;
	unsigned rem;
	// Walks the raw buffer, since tb has no slot for a field that the policy does not name.
	tlv_for_each_attr(cur, b.head, rem)
	{
		EXPECT_TRUE(tlvmsg_check_attr(cur, true));
		EXPECT_NE(std::string(tlvmsg_name(cur)), "unknown");
		fields++;
	}
	// The policy has 17 entries; flag_bad, small, notlist, num_bad and absent give no field, which
	// leaves 12.
	EXPECT_EQ(fields, 12);
	tlv_buf_free(&b);
}

TEST(cfg_to_blob, bool_words_and_integer_edges)
{
	struct bcase {
		const char *text;
		int want; // -1 skipped
	};
	for (auto k : {bcase{"1", 1}, bcase{"yes", 1}, bcase{"on", 1}, bcase{"true", 1}, bcase{"enabled", 1},
		       bcase{"0", 0}, bcase{"no", 0}, bcase{"off", 0}, bcase{"false", 0}, bcase{"disabled", 0},
		       bcase{"", -1}, bcase{"YES", -1}, bcase{"2", -1}, bcase{" 1", -1}}) {
		bool v;
		EXPECT_EQ(cfg_parse_bool(k.text, &v), k.want >= 0) << k.text;
		// v is not set for a refused word, so it is compared only for accepted ones.
		if (k.want >= 0) {
			EXPECT_EQ(v, k.want == 1) << k.text;
		}
	}

	const tlvmsg_policy pol[] = {{"v", TLVMSG_TYPE_INT32}};
	struct icase {
		const char *text;
		bool ok;
		int32_t want;
	};
	// Covers both ends of the 32-bit range and one step above it, a number too long even for 64
	// bits, signs and the hex prefix. Blanks around the digits make a value invalid.
	for (auto k : {icase{"2147483647", true, 2147483647}, icase{"-2147483648", true, INT32_MIN},
		       icase{"2147483648", false, 0}, icase{"+5", true, 5}, icase{"0x7fffffff", true, 0x7fffffff},
		       icase{"", false, 0}, icase{"1 ", false, 0}, icase{" 1", false, 0}, icase{"--1", false, 0},
		       icase{"0x", false, 0}, icase{"99999999999999999999", false, 0}, icase{"007", true, 7}}) {
		temp_tree t;
		// Quoting keeps the empty text and the outer blanks as part of the value, so that the
		// conversion gets to see them.
		t.write("config/p", "config t s\n option v " + cfg_quote(k.text) + "\n");
		auto c = make_ctx(t);
		cfg_package *p;
		ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_OK);
		tlv_buf b{};
		tlv_buf_init(&b, 0);
		cfg_blob_param_list list{1, pol};
		// A number that is refused must not fail the call; the field is merely missing, as the
		// null check on tb[0] shows.
		ASSERT_EQ(cfg_to_blob(&b, cfg_lookup_section(p, "s"), &list), CFG_OK);
		tlv_attr *tb[1];
		ASSERT_EQ(tlvmsg_parse(pol, 1, tb, tlv_data(b.head), tlv_len(b.head)), 0);
		EXPECT_EQ(tb[0] != nullptr, k.ok) << k.text;
		// Keeps a wrongly missing field from being read through a null pointer; the check above
		// has already reported it.
		if (tb[0] && k.ok) {
			EXPECT_EQ(int32_t(tlvmsg_get_u32(tb[0])), k.want) << k.text;
		}
		tlv_buf_free(&b);
	}
}

} // namespace
