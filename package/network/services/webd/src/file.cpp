// Static files under the document root: types, Last-Modified and
// If-Modified-Since, single byte ranges, directory index pages.
#include "webd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

namespace {

constexpr size_t chunk = 64 * 1024;
constexpr size_t cache_entries = 64;

// An open file shared by the cache and the responses sending it.
struct open_file {
	int fd = -1;
	struct stat st {};
	std::string last_modified;
	time_t checked = 0; // the second its path was last compared
	~open_file()
	{
		if (fd >= 0)
			close(fd);
	}
};

// Recently served regular files, checked against their path at most once
// a second: a file replaced or changed is seen within a second.
std::unordered_map<std::string, std::shared_ptr<open_file>> file_cache;

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
	       a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
	       a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The regular file at path (nullptr and errno otherwise; EISDIR for a
// directory).
std::shared_ptr<open_file> open_regular(const std::string &path)
{
	time_t now = time(nullptr);
	auto it = file_cache.find(path);
	if (it != file_cache.end()) {
		if (it->second->checked == now)
			return it->second;
		struct stat st;
		if (stat(path.c_str(), &st) == 0 && same_file(st, it->second->st)) {
			it->second->checked = now;
			return it->second;
		}
		file_cache.erase(it);
	}
	auto f = std::make_shared<open_file>();
	f->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (f->fd < 0)
		return nullptr;
	if (fstat(f->fd, &f->st) != 0)
		return nullptr;
	if (S_ISDIR(f->st.st_mode)) {
		errno = EISDIR;
		return nullptr;
	}
	if (!S_ISREG(f->st.st_mode)) {
		errno = EACCES;
		return nullptr;
	}
	f->last_modified = http_date(f->st.st_mtime);
	f->checked = now;
	if (file_cache.size() >= cache_entries) {
		// Drop the entry checked longest ago.
		auto oldest = file_cache.begin();
		for (auto i = file_cache.begin(); i != file_cache.end(); ++i)
			if (i->second->checked < oldest->second->checked)
				oldest = i;
		file_cache.erase(oldest);
	}
	file_cache.emplace(path, f);
	return f;
}

class file_sender : public handler {
      public:
	file_sender(client *c, std::shared_ptr<open_file> f, off_t off, off_t len)
	    : c_(c), f_(std::move(f)), off_(off), left_(len)
	{
	}
	void on_body_end() override { on_writable(); }
	void on_writable() override
	{
		if (done_ || !c_->body_ended)
			return;
		char buf[chunk];
		while (left_ > 0 && client_pending(c_) < int(chunk)) {
			size_t want = size_t(std::min<off_t>(left_, off_t(sizeof(buf))));
			ssize_t n = pread(f_->fd, buf, want, off_);
			if (n <= 0) {
				// The file shrank or failed under us: the length already sent
				// cannot be kept, so the connection ends.
				done_ = true;
				client_close_after(c_);
				return;
			}
			off_ += n;
			left_ -= n;
			client_write(c_, std::string_view(buf, size_t(n)));
			if (c_->dead)
				return;
		}
		if (left_ == 0) {
			done_ = true;
			client_done(c_);
		}
	}

      private:
	client *c_;
	std::shared_ptr<open_file> f_;
	off_t off_, left_;
	bool done_ = false;
};

// Parses "bytes=A-B", "bytes=A-" or "bytes=-N" against `size`. 1 and the
// range when satisfiable, 0 when the header is to be ignored (malformed or
// several ranges), -1 when unsatisfiable.
int parse_range(const std::string &v, off_t size, off_t *from, off_t *to)
{
	if (v.compare(0, 6, "bytes=") != 0 || v.find(',') != std::string::npos)
		return 0;
	std::string r = v.substr(6);
	size_t dash = r.find('-');
	if (dash == std::string::npos)
		return 0;
	std::string a = r.substr(0, dash), b = r.substr(dash + 1);
	auto digits = [](const std::string &s) {
		return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos;
	};
	if (a.empty()) {
		if (!digits(b))
			return 0;
		off_t n = std::stoll(b);
		if (n == 0)
			return -1;
		*from = n >= size ? 0 : size - n;
		*to = size - 1;
	} else {
		if (!digits(a) || (!b.empty() && !digits(b)))
			return 0;
		*from = std::stoll(a);
		*to = b.empty() ? size - 1 : std::stoll(b);
		if (*from >= size)
			return -1;
		if (*to < *from)
			return 0;
		if (*to >= size)
			*to = size - 1;
	}
	return size > 0 ? 1 : -1;
}

} // namespace

std::unique_ptr<handler> file_handler(client *c)
{
	const http_request &r = c->req;
	if (r.method != "GET" && r.method != "HEAD") {
		client_send_error(c, r.method == "POST" || r.method == "PUT" || r.method == "DELETE" ||
						     r.method == "OPTIONS" || r.method == "PATCH"
					     ? 405
					     : 501);
		return nullptr;
	}
	std::string path = c->server->cfg.home + r.path;
	std::shared_ptr<open_file> f = open_regular(path);
	if (!f && errno == EISDIR) {
		if (r.path.back() != '/') {
			std::string loc = r.path + "/";
			if (!r.query.empty())
				loc += "?" + r.query;
			client_send_error(c, 301, "Location: " + loc + "\r\n");
			return nullptr;
		}
		path += c->server->cfg.index_page;
		f = open_regular(path);
		if (!f) {
			client_send_error(c, 403);
			return nullptr;
		}
	}
	if (!f) {
		client_send_error(c, errno == ENOENT || errno == ENOTDIR ? 404 : 403);
		return nullptr;
	}
	const struct stat &st = f->st;
	const std::string &lm = f->last_modified;
	const std::string *ims = r.header("if-modified-since");
	if (ims && !r.header("if-none-match")) {
		time_t t = http_parse_date(*ims);
		if (t >= 0 && st.st_mtime <= t) {
			client_send_head(c, 304, nullptr, "Last-Modified: " + lm + "\r\n");
			client_done(c);
			return nullptr;
		}
	}
	off_t from = 0, to = st.st_size - 1;
	int status = 200;
	const std::string *range = r.header("range");
	if (range && r.method == "GET") {
		int pr = parse_range(*range, st.st_size, &from, &to);
		if (pr < 0) {
			client_send_error(c, 416, "Content-Range: bytes */" + std::to_string(st.st_size) + "\r\n");
			return nullptr;
		}
		if (pr > 0)
			status = 206;
		else
			from = 0, to = st.st_size - 1;
	}
	off_t len = st.st_size == 0 ? 0 : to - from + 1;
	std::string hdr = "Content-Type: ";
	hdr += mime_type(path);
	hdr += "\r\nContent-Length: " + std::to_string(len) + "\r\nLast-Modified: " + lm +
	       "\r\nAccept-Ranges: bytes\r\n";
	if (status == 206)
		hdr += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
		       std::to_string(st.st_size) + "\r\n";
	client_send_head(c, status, nullptr, hdr);
	if (r.method == "HEAD")
		len = 0;
	return std::make_unique<file_sender>(c, std::move(f), from, len);
}
