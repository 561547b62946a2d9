/*
 * Tests two libvane helpers: calloc_multi, which carves several zeroed areas out of one
 * allocation, and mkdir_p, which creates a path with its parents.
 */
#include <gtest/gtest.h>
#include <libvane/utils.h>

#include <cstdint>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(vane_utils, calloc_multi_places_zeroed_aligned_areas_in_one_block)
{
	struct rec {
		int a;
		char *name;
		uint64_t *vals;
	};
	char *name;
	uint64_t *vals;
	// The areas are passed as pointer and size pairs ended by a null. The sizes are variadic, so
	// the 5 needs the size_t cast to be passed at full width.
	auto *r = static_cast<rec *>(calloc_multi(sizeof(rec), &name, size_t(5), &vals, 4 * sizeof(uint64_t), nullptr));
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->a, 0);
	EXPECT_GE(name, reinterpret_cast<char *>(r + 1));
	EXPECT_GE(reinterpret_cast<char *>(vals), name + 5);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(vals) % alignof(std::max_align_t), 0u);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(name[i], 0);
	strcpy(name, "wan6");
	for (int i = 0; i < 4; i++)
		vals[i] = ~0ull; // writes stay inside the block (ASan would tell)
	free(r);

	void *huge;
	// On 64 bits 16 + (SIZE_MAX - 8) would wrap to 7.
	EXPECT_EQ(calloc_multi(16, &huge, SIZE_MAX - 8, nullptr), nullptr) << "size overflow";
}

TEST(vane_utils, mkdir_p_creates_parents_and_reports_failures)
{
	char base[] = "/tmp/vane-mkdir-XXXXXX";
	ASSERT_NE(mkdtemp(base), nullptr);
	std::string deep = std::string(base) + "/a/b//c/";
	EXPECT_EQ(mkdir_p(deep.c_str(), 0755), 0);
	struct stat st;
	ASSERT_EQ(stat((std::string(base) + "/a/b/c").c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(mkdir_p(deep.c_str(), 0755), 0) << "existing is fine";

	std::string file = std::string(base) + "/f";
	close(creat(file.c_str(), 0644));
	EXPECT_EQ(mkdir_p((file + "/x").c_str(), 0755), -1);
	EXPECT_EQ(errno, ENOTDIR);
	// An existing path counts as success only when it is a directory.
	EXPECT_EQ(mkdir_p(file.c_str(), 0755), -1);
	EXPECT_EQ(mkdir_p("", 0755), -1);
	EXPECT_EQ(errno, ENOENT);

	unlink(file.c_str());
	// rmdir removes only empty directories, so the deepest goes first.
	rmdir((std::string(base) + "/a/b/c").c_str());
	rmdir((std::string(base) + "/a/b").c_str());
	rmdir((std::string(base) + "/a").c_str());
	rmdir(base);
}
