// Load and commit of a 2,000-section package (run by hand: bench/cfg/run).
#include <cfg/cfg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr free the context at the end of each round and on the early returns.
struct ctx_deleter {
	void operator()(cfg_context *c) const { cfg_free_context(c); }
};

double ms_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy to sort and needs at least one sample. For an even count the median is the upper of
// the two middle values: with 30 runs, index 15, the 16th smallest.
void report(const char *what, std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	printf("%-34s median %8.3f ms   min %8.3f ms   max %8.3f ms   (%zu runs)\n", what, v[v.size() / 2], v.front(),
	       v.back(), v.size());
}

// Reads the first word of each line and drops the rest until the key matches. Gives -1 if the file
// cannot be read or lacks the entry.
long pss_anon_kb()
{
	std::ifstream f("/proc/self/smaps_rollup");
	std::string key;
	long val;
	std::string unit;
	while (f >> key) {
		if (key == "Pss_Anon:") {
			f >> val;
			return val;
		}
		std::getline(f, unit);
	}
	return -1;
}

} // namespace

int main(int argc, char **argv)
{
	int sections = argc > 1 ? atoi(argv[1]) : 2000;
	int runs = argc > 2 ? atoi(argv[2]) : 30;
	char tmpl[] = "/tmp/cfg-bench.XXXXXX";
	// mkdtemp fills in the X's in place, so tmpl must be a writable array and is read only
	// afterwards.
	if (!mkdtemp(tmpl))
		return 1;
	std::string root = tmpl, conf = root + "/config", save = root + "/save";
	std::filesystem::create_directories(conf);
	{
		std::ofstream f(conf + "/big");
		for (int i = 0; i < sections; i++) {
			if (i % 2)
				f << "config host\n";
			else
				f << "config interface 'if" << i << "'\n";
			f << "\toption name 'device-" << i << "'\n\toption ip '10." << (i >> 8) << '.' << (i & 255)
			  << ".1'\n\toption enabled '1'\n\toption comment 'it'\\''s number " << i << "'\n"
			  << "\tlist tag 'a'\n\tlist tag 'b'\n\n";
		}
	}
	printf("package: %d sections, %ju bytes\n", sections, uintmax_t(std::filesystem::file_size(conf + "/big")));

	std::vector<double> load, commit;
	long before = pss_anon_kb(), loaded = 0;
	for (int r = 0; r < runs; r++) {
		// A new context per round, so each load starts with no package in memory.
		std::unique_ptr<cfg_context, ctx_deleter> c(cfg_alloc_context());
		cfg_set_confdir(c.get(), conf);
		cfg_set_savedir(c.get(), save);
		cfg_package *p;
		auto t0 = std::chrono::steady_clock::now();
		if (cfg_load(c.get(), "big", &p)) {
			fprintf(stderr, "load failed\n");
			return 1;
		}
		load.push_back(ms_since(t0));
		// Sampled while the context is still alive, and in the first round, before freed memory
		// from earlier rounds can blur the figure.
		if (r == 0)
			loaded = pss_anon_kb();
	}
	for (int r = 0; r < runs; r++) {
		std::unique_ptr<cfg_context, ctx_deleter> c(cfg_alloc_context());
		cfg_set_confdir(c.get(), conf);
		cfg_set_savedir(c.get(), save);
		cfg_ptr ptr;
		// Section 0 is always a named one, so if0 exists once there is at least one section. The
		// value changes with each round, giving every commit something new to write.
		std::string ref = "big.if0.counter=" + std::to_string(r);
		if (cfg_lookup_ptr(c.get(), &ptr, ref.c_str(), true) || cfg_set(c.get(), &ptr) ||
		    cfg_save(c.get(), ptr.p))
			return 1;
		// Load + stage above; the commit itself re-reads, replays, writes,
		// fsyncs, renames and reloads.
		auto t0 = std::chrono::steady_clock::now();
		if (cfg_commit(c.get(), &ptr.p)) {
			fprintf(stderr, "commit failed\n");
			return 1;
		}
		commit.push_back(ms_since(t0));
	}
	report("cfg_load (parse + deltas)", load);
	report("cfg_commit (incl. fsync + reload)", commit);
	printf("Pss_Anon: %ld kB before load, %ld kB with the package loaded\n", before, loaded);
	std::filesystem::remove_all(root);
	return 0;
}
