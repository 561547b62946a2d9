// The test bed's first process: mounts the kernel file systems, runs the
// steps of /bed/script one line at a time and reports each result on the
// console as a line starting with '@', then powers the guest off. The host
// side composes the script and checks the report; this program judges
// nothing itself.
//
// Script lines (words separated by blanks):
//   insmod PATH [PARAMS...]    load a module       -> @insmod PATH RC
//   rmmod NAME                 unload a module     -> @rmmod NAME RC
//   pull CHIP LINE up|down     drive a simulated GPIO line (CHIP = its label)
//   sleep MS
//   mark NAME                  -> @mark NAME T     (T: ms since start)
//   cat PATH                   -> @cat PATH HEX
//   cat-each DIR PREFIX FILE   cat DIR/E/FILE for every entry E of DIR named PREFIX...
//   ls DIR                     -> @ls DIR NAME...  (sorted)
//   write PATH TEXT            -> @write PATH RC
//   kmsg                       -> @kmsg TEXT per kernel message since the last kmsg
//   uevents                    start reporting uevents: @uevent T HEX
//   mount TYPE SOURCE DIR      -> @mount DIR RC (read-only)
//   mount-rw TYPE SOURCE DIR [OPTIONS]   -> @mount DIR RC
//   umount DIR                 -> @umount DIR RC
//   copy SRC DST               copy a file (DST created) -> @copy DST RC
//   sync
//   mkdir PATH                 -> @mkdir PATH RC
//   statfs DIR                 -> @statfs DIR BLOCKS FREE BLOCK-SIZE
//   run PROGRAM [ARGS...]      run it to its end -> @run PROGRAM RC HEX-OF-OUTPUT
//   spawn PROGRAM [ARGS...]    start it in the background, output to the console
//   until MS TEXT PROGRAM [ARGS...]  run it every 200 ms until its output has
//                              TEXT (no blanks) or MS have passed -> @until TEXT 0|-1 MS-WAITED
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/gpio.h>
#include <linux/netlink.h>
#include <linux/reboot.h>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <dirent.h>

namespace {

std::mutex out_mutex;
const auto start = std::chrono::steady_clock::now();

long now_ms()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
	        .count();
}

void report(const std::string &line)
{
	std::lock_guard lock(out_mutex);
	std::string l = "@" + line + "\n";
	(void)!write(1, l.data(), l.size());
}

std::string hex(std::string_view data)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(data.size() * 2);
	for (unsigned char c : data) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

std::vector<std::string> words(const std::string &line)
{
	std::istringstream in(line);
	std::vector<std::string> w;
	for (std::string s; in >> s;)
		w.push_back(s);
	return w;
}

bool slurp(const std::string &path, std::string &data)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	data.clear();
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		data.append(buf, n);
	close(fd);
	return true;
}

int write_file(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	int rc = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : -errno;
	close(fd);
	return rc;
}

// The gpiochipN whose label is `label`, or -1.
int chip_by_label(const std::string &label)
{
	for (int n = 0; n < 16; n++) {
		int fd = open(("/dev/gpiochip" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		gpiochip_info info {};
		bool match = ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 && label == info.label;
		close(fd);
		if (match)
			return n;
	}
	return -1;
}

void uevent_listener()
{
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	sockaddr_nl addr {};
	addr.nl_family = AF_NETLINK;
	addr.nl_groups = 1;
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
		report("uevent-error " + std::to_string(errno));
		return;
	}
	int size = 1 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
	std::vector<char> buf(8192);
	for (;;) {
		sockaddr_nl from {};
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
		if (n < 0)
			continue;
		report("uevent " + std::to_string(now_ms()) + " " + std::to_string(from.nl_pid) + " " +
		       hex(std::string_view(buf.data(), n)));
	}
}

int kmsg_fd = -1;

void dump_kmsg()
{
	if (kmsg_fd < 0)
		kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	char buf[2048];
	for (;;) {
		ssize_t n = read(kmsg_fd, buf, sizeof(buf) - 1);
		if (n < 0 && errno == EPIPE)
			continue;
		if (n <= 0)
			break;
		std::string_view rec(buf, n);
		auto semi = rec.find(';');
		auto text = rec.substr(semi == std::string_view::npos ? 0 : semi + 1);
		auto nl = text.find('\n');
		report("kmsg " + std::string(text.substr(0, nl)));
	}
}

// Runs a program to its end and gives its output (stdout and stderr).
std::string capture(const std::vector<std::string> &args)
{
	int out[2];
	if (pipe(out) < 0)
		return "";
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		close(out[0]);
		close(out[1]);
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		char env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
		char env_ld[] = "LD_LIBRARY_PATH=/lib:/usr/lib";
		char *envp[] = {env_path, env_ld, nullptr};
		execve(argv[0], argv.data(), envp);
		_exit(127);
	}
	close(out[1]);
	std::string data;
	char buf[4096];
	for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
		data.append(buf, n);
	close(out[0]);
	waitpid(pid, nullptr, 0);
	return data;
}

std::vector<std::string> list_dir(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (dirent *e = readdir(d))
			if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
				names.emplace_back(e->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}

void run(const std::vector<std::string> &w)
{
	const std::string &cmd = w[0];
	if (cmd == "insmod" && w.size() >= 2) {
		std::string params;
		for (size_t i = 2; i < w.size(); i++)
			params += (i > 2 ? " " : "") + w[i];
		int fd = open(w[1].c_str(), O_RDONLY | O_CLOEXEC);
		int rc = fd < 0 ? -errno : (syscall(SYS_finit_module, fd, params.c_str(), 0) ? -errno : 0);
		if (fd >= 0)
			close(fd);
		report("insmod " + w[1] + " " + std::to_string(rc));
	} else if (cmd == "rmmod" && w.size() == 2) {
		int rc = syscall(SYS_delete_module, w[1].c_str(), O_NONBLOCK) ? -errno : 0;
		report("rmmod " + w[1] + " " + std::to_string(rc));
	} else if (cmd == "pull" && w.size() == 4) {
		int chip = chip_by_label(w[1]);
		std::string path = "/sys/bus/gpio/devices/gpiochip" + std::to_string(chip) + "/sim_gpio" + w[2] + "/pull";
		int rc = chip < 0 ? -ENODEV : write_file(path, w[3] == "up" ? "pull-up" : "pull-down");
		if (rc)
			report("pull-error " + w[1] + " " + w[2] + " " + std::to_string(rc));
	} else if (cmd == "sleep" && w.size() == 2) {
		usleep(std::stol(w[1]) * 1000);
	} else if (cmd == "mark" && w.size() == 2) {
		report("mark " + w[1] + " " + std::to_string(now_ms()));
	} else if (cmd == "cat" && w.size() == 2) {
		std::string data;
		if (slurp(w[1], data))
			report("cat " + w[1] + " " + hex(data));
		else
			report("cat " + w[1] + " -" + std::to_string(errno));
	} else if (cmd == "cat-each" && w.size() == 4) {
		for (auto &e : list_dir(w[1]))
			if (e.starts_with(w[2]))
				run({"cat", w[1] + "/" + e + "/" + w[3]});
	} else if (cmd == "ls" && w.size() == 2) {
		std::vector<std::string> names = list_dir(w[1]);
		std::string line = "ls " + w[1];
		for (auto &n : names)
			line += " " + n;
		report(line);
	} else if (cmd == "write" && w.size() >= 3) {
		std::string text;
		for (size_t i = 2; i < w.size(); i++)
			text += (i > 2 ? " " : "") + w[i];
		report("write " + w[1] + " " + std::to_string(write_file(w[1], text)));
	} else if (cmd == "kmsg") {
		dump_kmsg();
	} else if (cmd == "uevents") {
		std::thread(uevent_listener).detach();
		usleep(100 * 1000);
	} else if ((cmd == "mount" && w.size() == 4) || (cmd == "mount-rw" && (w.size() == 4 || w.size() == 5))) {
		mkdir(w[3].c_str(), 0755);
		unsigned long flags = cmd == "mount" ? MS_RDONLY : 0;
		const char *options = w.size() == 5 ? w[4].c_str() : nullptr;
		int rc = mount(w[2].c_str(), w[3].c_str(), w[1].c_str(), flags, options) ? -errno : 0;
		report("mount " + w[3] + " " + std::to_string(rc));
	} else if (cmd == "umount" && w.size() == 2) {
		report("umount " + w[1] + " " + std::to_string(umount(w[1].c_str()) ? -errno : 0));
	} else if (cmd == "copy" && w.size() == 3) {
		std::string data;
		int rc = 0;
		if (!slurp(w[1], data)) {
			rc = -errno;
		} else {
			int fd = open(w[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			if (fd < 0)
				rc = -errno;
			else if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
				rc = -EIO;
			if (fd >= 0 && close(fd) && !rc)
				rc = -errno;
		}
		report("copy " + w[2] + " " + std::to_string(rc));
	} else if (cmd == "sync") {
		sync();
	} else if (cmd == "statfs" && w.size() == 2) {
		struct statfs st {};
		if (statfs(w[1].c_str(), &st))
			report("statfs " + w[1] + " -" + std::to_string(errno));
		else
			report("statfs " + w[1] + " " + std::to_string(st.f_blocks) + " " + std::to_string(st.f_bfree) + " " +
			       std::to_string(st.f_bsize));
	} else if (cmd == "mkdir" && w.size() == 2) {
		report("mkdir " + w[1] + " " + std::to_string(mkdir(w[1].c_str(), 0755) ? -errno : 0));
	} else if (cmd == "until" && w.size() >= 4) {
		long limit = std::stol(w[1]), t0 = now_ms();
		std::vector<std::string> argv(w.begin() + 3, w.end());
		bool found = false;
		while (!found && now_ms() - t0 < limit) {
			found = capture(argv).find(w[2]) != std::string::npos;
			if (!found)
				usleep(200 * 1000);
		}
		report("until " + w[2] + " " + (found ? "0" : "-1") + " " + std::to_string(now_ms() - t0));
	} else if ((cmd == "run" || cmd == "spawn") && w.size() >= 2) {
		int out[2];
		bool capture = cmd == "run";
		if (capture && pipe(out) < 0) {
			report("run " + w[1] + " " + std::to_string(-errno) + " -");
			return;
		}
		pid_t pid = fork();
		if (pid == 0) {
			if (capture) {
				dup2(out[1], 1);
				dup2(out[1], 2);
				close(out[0]);
				close(out[1]);
			} else {
				setsid();
			}
			std::vector<char *> argv;
			for (size_t i = 1; i < w.size(); i++)
				argv.push_back(const_cast<char *>(w[i].c_str()));
			argv.push_back(nullptr);
			char env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
			char env_ld[] = "LD_LIBRARY_PATH=/lib:/usr/lib";
			char *envp[] = {env_path, env_ld, nullptr};
			execve(argv[0], argv.data(), envp);
			_exit(127);
		}
		if (!capture)
			return;
		close(out[1]);
		std::string data;
		char buf[4096];
		for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
			data.append(buf, n);
		close(out[0]);
		int status = 0;
		waitpid(pid, &status, 0);
		int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		report("run " + w[1] + " " + std::to_string(rc) + " " + (data.empty() ? "-" : hex(data)));
	} else {
		report("bad-step " + cmd);
	}
}

} // namespace

int main()
{
	mkdir("/proc", 0755);
	mkdir("/sys", 0755);
	mkdir("/dev", 0755);
	mount("proc", "/proc", "proc", 0, nullptr);
	mount("sysfs", "/sys", "sysfs", 0, nullptr);
	mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
	mount("configfs", "/sys/kernel/config", "configfs", 0, nullptr);
	mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr);
	int con = open("/dev/console", O_RDWR);
	if (con >= 0) {
		dup2(con, 1);
		dup2(con, 2);
	}

	// the kernel's own uptime: how long the boot took to reach the first test
	std::string uptime;
	if (!slurp("/proc/uptime", uptime))
		uptime = "-";
	report("bed-start " + std::to_string(now_ms()) + " " + uptime.substr(0, uptime.find(' ')));
	std::ifstream script("/bed/script");
	for (std::string line; std::getline(script, line);) {
		auto w = words(line);
		if (!w.empty() && w[0][0] != '#')
			run(w);
	}
	report("bed-end " + std::to_string(now_ms()));
	sync();
	reboot(RB_POWER_OFF);
	for (;;)
		pause();
}
