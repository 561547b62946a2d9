// Datatype expressions: each case is an expression, a value and whether the
// value must pass; compile errors are checked apart.
#include "datatype.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Both strings are plain pointers to literals, so a case is cheap to copy and stays valid for the
// whole run. The valid flag is the expected result of the check, not of the compile: an expression
// in this table must compile even when its value is to be refused.
struct datatype_case {
	const char *expr;
	const char *value;
	bool valid;
};

// Limits come in pairs on both sides of the edge, such as 65535 and 65536 for port or "abcde" and
// "abcdef" for maxlength(5). A case is known by its index in the test output, so a row put in the
// middle renames the ones after it; append to keep names stable.
const datatype_case cases[] = {
	{"string", "", true},
	{"string", "any thing", true},
	{"bool", "1", true},
	{"bool", "off", true},
	{"bool", "enabled", true},
	{"bool", "2", false},
	{"bool", "On", false},
	{"bool", "", false},
	{"uinteger", "0", true},
	{"uinteger", "300", true},
	{"uinteger", "-1", false},
	{"uinteger", "1.5", false},
	{"uinteger", " 1", false},
	{"uinteger", "", false},
	{"uinteger", "99999999999999999999", false},
	{"integer", "-42", true},
	{"integer", "+7", true},
	{"integer", "4x", false},
	{"port", "0", true},
	{"port", "22", true},
	{"port", "65535", true},
	{"port", "65536", false},
	{"port", "70000", false},
	{"port", "-1", false},
	{"port", "ssh", false},
	{"portrange", "1000-2000", true},
	{"portrange", "80", true},
	{"portrange", "2000-1000", false},
	{"portrange", "1-70000", false},
	{"portrange", "1-", false},
	{"range(1,255)", "1", true},
	{"range(1,255)", "255", true},
	{"range(1,255)", "0", false},
	{"range(1,255)", "256", false},
	{"range(1,255)", "x", false},
	{"range(-5, 5)", "-5", true},
	{"min(10)", "10", true},
	{"min(10)", "9", false},
	{"max(600)", "600", true},
	{"max(600)", "601", false},
	{"ipaddr", "192.0.2.1", true},
	{"ipaddr", "2001:db8::1", true},
	{"ipaddr", "lan", false},
	{"ip4addr", "192.0.2.1", true},
	{"ip4addr", "256.0.0.1", false},
	{"ip4addr", "1.2.3", false},
	{"ip4addr", "2001:db8::1", false},
	{"ip6addr", "fe80::1", true},
	{"ip6addr", "::ffff:192.0.2.1", true},
	{"ip6addr", "2001:db8:::1", false},
	{"ip6addr", "192.0.2.1", false},
	{"netmask", "255.255.255.0", true},
	{"netmask", "255.255.0.255", false},
	{"netmask", "0.0.0.0", true},
	{"netmask", "255.255.255.255", true},
	{"cidr", "192.0.2.0/24", true},
	{"cidr", "2001:db8::/32", true},
	{"cidr", "192.0.2.0/33", false},
	{"cidr", "2001:db8::/129", false},
	{"cidr", "192.0.2.0", false},
	{"hostname", "corvane", true},
	{"hostname", "ap-1.example.org", true},
	{"hostname", "_service", true},
	{"hostname", "-bad", false},
	{"hostname", "bad-", false},
	{"hostname", "a..b", false},
	{"hostname", "192.0.2.1", false},
	{"hostname", "with space", false},
	{"hostname(1)", "_service", false},
	{"host", "router.lan", true},
	{"host", "192.0.2.1", true},
	{"host", "2001:db8::1", true},
	{"host(1)", "2001:db8::1", false},
	{"host", "a b", false},
	{"network", "lan", true},
	{"network", "wan_6", true},
	{"network", "10.0.0.1", true},
	{"network", "not valid", false},
	{"macaddr", "00:11:22:aa:BB:cc", true},
	{"macaddr", "00:11:22:aa:bb", false},
	{"macaddr", "00-11-22-aa-bb-cc", false},
	{"macaddr", "00:11:22:aa:bb:cg", false},
	{"list(port)", "22 80  443", true},
	{"list(port)", "", true},
	{"list(port)", "80 70000", false},
	{"list(macaddr)", "00:11:22:33:44:55", true},
	{"or(\"tcp\", \"udp\")", "tcp", true},
	{"or(\"tcp\", \"udp\")", "udp", true},
	{"or(\"tcp\", \"udp\")", "icmp", false},
	{"or('tcp', 'udp')", "tcp", true},
	{"or(\"ignore\", range(0,255))", "ignore", true},
	{"or(\"ignore\", range(0,255))", "17", true},
	{"or(\"ignore\", range(0,255))", "300", false},
	{"or(port, \"any\")", "any", true},
	{"and(uinteger, max(10))", "10", true},
	{"and(uinteger, max(10))", "11", false},
	{"and(uinteger, max(10))", "-1", false},
	{"and(hostname, maxlength(5))", "abcde", true},
	{"and(hostname, maxlength(5))", "abcdef", false},
	{"or(\"a\\\"b\")", "a\"b", true},
	{"file", "/proc/self/status", true},
	{"file", "/proc/self", false},
	{"file", "/nonexistent/file", false},
	{"directory", "/proc/self", true},
	{"directory", "/proc/self/status", false},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// datatype_case. Without it a failing parameter is printed as raw bytes.
void PrintTo(const datatype_case &c, std::ostream *os)
{
	*os << c.expr << " '" << c.value << "'";
}

class datatype : public ::testing::TestWithParam<datatype_case> {};

TEST_P(datatype, checks)
{
	const auto &c = GetParam();
	std::string err;
	auto e = validate::compile(c.expr, err);
	// A fatal assertion, because the next line dereferences e, which is undefined for an empty
	// optional.
	ASSERT_TRUE(e) << c.expr << ": " << err;
	EXPECT_EQ(validate::check(*e, c.value), c.valid) << c.expr << " '" << c.value << "'";
}

INSTANTIATE_TEST_SUITE_P(svcd_validate, datatype, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<datatype_case> &p) {
				 // Test names may hold only letters, digits and underscores and must be unique, so
				 // the index is used rather than the expression with its brackets and quotes.
				 return "case" + std::to_string(p.index);
			 });

TEST(svcd_validate, bad_expressions)
{
	// Each string breaks a different step: "port extra" and "port)" leave text behind,
	// "range(a,b)" has an unknown name as argument, "list(\"x\")" gives a literal where a
	// validator is needed, and "min(1e999)" overflows a double.
	const char *bad[] = {
		"",           "nosuchtype",  "port(",       "range(1)",   "range(1,2,3)",
		"range(a,b)", "list(\"x\")", "\"literal\"", "port extra", "or(\"open",
		"max()",      "port)",       "list(port",   "min(1e999)", "or(,)",
	};
	for (const char *b : bad) {
		// A new string for each expression, so that a message found below can't be left from an
		// earlier one.
		std::string err;
		EXPECT_FALSE(validate::compile(b, err)) << b;
		EXPECT_FALSE(err.empty()) << b;
	}
}

TEST(svcd_validate, list_marker)
{
	// Only the outermost name counts: a list inside or(...) compiles, since or takes arguments of
	// any kind, but doesn't make the whole expression a list.
	std::string err;
	EXPECT_TRUE(validate::is_list(*validate::compile("list(ip6addr)", err)));
	EXPECT_FALSE(validate::is_list(*validate::compile("or(list(port))", err)));
}

} // namespace
