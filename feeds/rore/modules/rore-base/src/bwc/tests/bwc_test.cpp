// Ring files and the sampler's readings of the kernel's texts.
#include "ring.hpp"
#include "sample.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ring_test : public ::testing::Test {
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/bwc-test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		path = dir + "/if/eth0";
	}
	void TearDown() override { fs::remove_all(dir); }

	static std::vector<std::uint8_t> rec(std::uint32_t t, std::uint32_t value = 0)
	{
		std::vector<std::uint8_t> r(8);
		std::memcpy(r.data(), &t, 4);
		std::memcpy(r.data() + 4, &value, 4);
		return r;
	}
	// (time, value, last) of every row, oldest first.
	std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> rows()
	{
		std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>> out;
		bool ok = bwc::ring_read(path, 8, [&](std::span<const std::uint8_t> r, bool last) {
			std::uint32_t v;
			std::memcpy(&v, r.data() + 4, 4);
			out.emplace_back(bwc::record_time(r), v, last);
		});
		EXPECT_TRUE(ok);
		return out;
	}
	std::string dir, path;
};

TEST_F(ring_test, new_file_is_a_full_ring_with_private_modes)
{
	EXPECT_EQ(bwc::ring_store(path, rec(100, 1)), bwc::store_result::stored);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 60 * 8);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(stat((dir + "/if").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	using row = std::tuple<std::uint32_t, std::uint32_t, bool>;
	EXPECT_EQ(rows(), (std::vector<row>{{100, 1, true}}));
}

TEST_F(ring_test, time_rule)
{
	using row = std::tuple<std::uint32_t, std::uint32_t, bool>;
	struct step {
		std::uint32_t t;
		bwc::store_result want;
	};
	// Three records, one repeat of a second, one a little in the past: the
	// last two are dropped; the rows are the three, the last without a
	// comma.
	for (auto s : {step{1000, bwc::store_result::stored}, step{1001, bwc::store_result::stored},
		       step{1001, bwc::store_result::dropped}, step{1003, bwc::store_result::stored},
		       step{950, bwc::store_result::dropped}})
		EXPECT_EQ(bwc::ring_store(path, rec(s.t, s.t)), s.want) << s.t;
	EXPECT_EQ(rows(), (std::vector<row>{{1000, 1000, false}, {1001, 1001, false}, {1003, 1003, true}}));
	// A clock stepped back by more than a minute restarts the ring.
	EXPECT_EQ(bwc::ring_store(path, rec(900, 7)), bwc::store_result::restarted);
	EXPECT_EQ(rows(), (std::vector<row>{{900, 7, true}}));
	EXPECT_EQ(bwc::ring_store(path, rec(901, 8)), bwc::store_result::stored);
	EXPECT_EQ(rows(), (std::vector<row>{{900, 7, false}, {901, 8, true}}));
}

TEST_F(ring_test, keeps_the_last_sixty)
{
	for (std::uint32_t t = 1; t <= 75; t++)
		ASSERT_EQ(bwc::ring_store(path, rec(t, t)), bwc::store_result::stored);
	auto r = rows();
	ASSERT_EQ(r.size(), 60u);
	EXPECT_EQ(std::get<0>(r.front()), 16u);
	EXPECT_EQ(std::get<0>(r.back()), 75u);
}

TEST_F(ring_test, short_and_empty_files)
{
	fs::create_directories(dir + "/if");
	using row = std::tuple<std::uint32_t, std::uint32_t, bool>;
	// Empty: nothing to print, no fault. Two and a half records: the two.
	{
		std::ofstream(path, std::ios::binary);
	}
	EXPECT_EQ(rows(), std::vector<row>{});
	{
		std::ofstream f(path, std::ios::binary);
		for (std::uint32_t t : {5u, 6u}) {
			auto r = rec(t, t);
			f.write(reinterpret_cast<const char *>(r.data()), 8);
		}
		f.write("abcd", 4);
	}
	EXPECT_EQ(rows(), (std::vector<row>{{5, 5, false}, {6, 6, true}}));
	// The daemon gives such a file back its size, empty, before storing.
	EXPECT_EQ(bwc::ring_store(path, rec(7, 7)), bwc::store_result::reset);
	EXPECT_EQ(fs::file_size(path), 60u * 8);
	EXPECT_EQ(rows(), (std::vector<row>{{7, 7, true}}));
	// A missing file fails with errno.
	errno = 0;
	EXPECT_FALSE(bwc::ring_read(dir + "/if/none", 8, [](auto, bool) {}));
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(ring_test, a_kept_ring_follows_its_file)
{
	using row = std::tuple<std::uint32_t, std::uint32_t, bool>;
	bwc::ring_file ring(path);
	EXPECT_EQ(ring.store(rec(10, 1)), bwc::store_result::stored);
	EXPECT_EQ(ring.store(rec(11, 2)), bwc::store_result::stored);
	EXPECT_EQ(rows(), (std::vector<row>{{10, 1, false}, {11, 2, true}}));
	// Removed: made again. Cut short: emptied to its size, never written
	// past its end.
	fs::remove(path);
	EXPECT_EQ(ring.store(rec(12, 3)), bwc::store_result::stored);
	EXPECT_EQ(rows(), (std::vector<row>{{12, 3, true}}));
	ASSERT_EQ(truncate(path.c_str(), 4), 0);
	EXPECT_EQ(ring.store(rec(13, 4)), bwc::store_result::reset);
	EXPECT_EQ(rows(), (std::vector<row>{{13, 4, true}}));
	EXPECT_EQ(fs::file_size(path), 60u * 8);
}

TEST(connections, counted_as_filtered)
{
	struct {
		const char *table;
		std::uint32_t udp, tcp, other;
	} cases[] = {
		{"ipv4     2 tcp      6 431999 ESTABLISHED src=10.0.0.1 dst=10.0.0.2 sport=1 dport=2 src=10.0.0.2 "
		 "dst=10.0.0.1 sport=2 dport=1 [ASSURED] mark=0 zone=0 use=2\n"
		 "ipv4     2 udp      17 29 src=10.0.0.1 dst=10.0.0.2 sport=5 dport=6 [UNREPLIED] src=10.0.0.2 "
		 "dst=10.0.0.1\n"
		 "ipv6     10 icmpv6   58 29 src=fe80::1 dst=ff02::1 type=128 code=0 id=1\n",
		 1, 1, 1},
		// TIME_WAIT and loopback pairs (v4 and v6) are not counted; one
		// loopback address alone is.
		{"ipv4 2 tcp 6 100 TIME_WAIT src=10.0.0.1 dst=10.0.0.2\n"
		 "ipv4 2 tcp 6 100 ESTABLISHED src=127.0.0.1 dst=127.0.0.1 sport=1 dport=2\n"
		 "ipv6 10 udp 17 20 src=::1 dst=::1 sport=1 dport=2\n"
		 "ipv4 2 tcp 6 100 ESTABLISHED src=127.0.0.1 dst=10.0.0.1 sport=1 dport=2\n",
		 0, 1, 0},
		// The ip_conntrack layout counts as other; blank lines not at all.
		{"tcp      6 117 ESTABLISHED src=10.0.0.1 dst=10.0.0.2\n\n   \nudp 17 20 src=10.0.0.1\n", 0, 0, 2},
		// A protocol first with no number after it is taken as it stands.
		{"tcp\nudp x\n", 1, 1, 0},
		{"ipv4 2\n", 0, 0, 0},
	};
	for (auto &c : cases) {
		auto n = bwc::count_connections(c.table);
		EXPECT_EQ(n.udp, c.udp) << c.table;
		EXPECT_EQ(n.tcp, c.tcp) << c.table;
		EXPECT_EQ(n.other, c.other) << c.table;
	}
}

TEST(connections, a_long_line_is_one_entry)
{
	// Longer than any fixed read buffer, with the loopback pair far beyond
	// its first kilobyte: still one line, skipped as a whole.
	std::string line = "ipv4 2 tcp 6 100 ESTABLISHED " + std::string(3000, 'x') + " src=127.0.0.1 dst=127.0.0.1 \n";
	std::string table = line + "ipv4 2 udp 17 20 " + std::string(2000, 'y') + " tcp\n";
	auto n = bwc::count_connections(table);
	EXPECT_EQ(n.tcp, 0u);
	EXPECT_EQ(n.udp, 1u);
	EXPECT_EQ(n.other, 0u);
}

TEST(connections, pieces_of_any_size)
{
	std::string table;
	for (int i = 0; i < 50; i++)
		table += i % 3 ? "ipv4 2 tcp 6 100 ESTABLISHED src=10.0.0.1 dst=10.0.0.2 " +
					 std::string(std::size_t(i) * 40, 'z') + "\n"
			       : "ipv4 2 udp 17 20 src=127.0.0.1 dst=127.0.0.1 \nipv4 2 icmp 1 29 src=10.0.0.1\n";
	table += "ipv4 2 udp 17 20 src=10.0.0.1"; // no line end at the end
	auto whole = bwc::count_connections(table);
	for (std::size_t piece : {1u, 7u, 64u, 1023u, 4096u}) {
		bwc::conn_counter c;
		for (std::size_t off = 0; off < table.size(); off += piece)
			c.feed(std::string_view(table).substr(off, piece));
		auto n = c.finish();
		EXPECT_EQ(n.tcp, whole.tcp) << piece;
		EXPECT_EQ(n.udp, whole.udp) << piece;
		EXPECT_EQ(n.other, whole.other) << piece;
	}
	EXPECT_EQ(whole.tcp, 33u);
	EXPECT_EQ(whole.udp, 1u);
	EXPECT_EQ(whole.other, 17u);
}

TEST(load, rounded_and_held)
{
	struct {
		const char *text;
		std::array<std::uint16_t, 3> want;
	} cases[] = {
		{"0.42 0.53 0.29 1/123 4567\n", {42, 53, 29}},
		{"0.57 1.15 2.01 2/99 1\n", {57, 115, 201}},
		{"655.35 655.36 9999.99 1/1 1\n", {65535, 65535, 65535}},
		{"0.00 0.00 0.00 1/1 1\n", {0, 0, 0}},
	};
	for (auto &c : cases)
		EXPECT_EQ(bwc::parse_loadavg(c.text), c.want) << c.text;
	EXPECT_EQ(bwc::parse_loadavg("0.1 0.2"), std::nullopt);
	EXPECT_EQ(bwc::parse_loadavg(""), std::nullopt);
}

TEST(names, device_names)
{
	for (const char *ok : {"eth0", "br-lan", "wlan0.1", "..x", "a..b"})
		EXPECT_TRUE(bwc::valid_device_name(ok)) << ok;
	for (const char *bad : {"", ".", "..", "../load", "a/b", "/etc"})
		EXPECT_FALSE(bwc::valid_device_name(bad)) << bad;
	EXPECT_EQ(bwc::parse_counter("123456789012\n"), 123456789012u);
	EXPECT_EQ(bwc::parse_counter(""), 0u);
	EXPECT_EQ(bwc::parse_counter("x"), 0u);
}

} // namespace
