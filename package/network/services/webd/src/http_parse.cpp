// The pure parts of HTTP: request heads, paths, dates, reasons, types.
#include "webd.h"

#include <cstring>
#include <ctime>

#include <rorehttp.h>
#include <libvane/text.h>

namespace {

// Turns the raw bytes of a request head into an http_request and supplies the fixed texts for
// replies. A caller first asks http_head_end whether the head is complete, then hands those bytes
// to http_parse_head, which returns 0 or the HTTP status to answer with. Parsing works on views
// into the caller's buffer and copies what it keeps into the request; the path is decoded and then
// passed through http_normalize_path. The functions share no changing state, so the calls for one
// request do not affect another.
bool is_tchar(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s)
{
	if (s.empty())
		return false;
	for (unsigned char c : vane::text_bytes(s))
		if (!c || !is_tchar(c))
			return false;
	return true;
}

// ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s)
{
	std::string r(s);
	for (auto &c : r)
		if (c >= 'A' && c <= 'Z')
			c = char(c - 'A' + 'a');
	return r;
}

bool iequals(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i) {
		char x = a[i], y = b[i];
		if (x >= 'A' && x <= 'Z')
			x = char(x - 'A' + 'a');
		if (y >= 'A' && y <= 'Z')
			y = char(y - 'A' + 'a');
		if (x != y)
			return false;
	}
	return true;
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

// Does the comma-separated list `value` hold `token` (case-insensitive)?
bool list_has(std::string_view value, std::string_view token)
{
	while (!value.empty()) {
		size_t comma = value.find(',');
		// Whole elements are compared: "Keep-Alive, Close" holds "close", but "closed" does not.
		if (iequals(trim(value.substr(0, comma)), token))
			return true;
		if (comma == std::string_view::npos)
			break;
		value.remove_prefix(comma + 1);
	}
	return false;
}

// Splits off one line (without its CR LF or LF).
bool next_line(std::string_view &rest, std::string_view *line)
{
	size_t nl = rest.find('\n');
	// A last line without LF is not returned, and rest stays as it was.
	if (nl == std::string_view::npos)
		return false;
	*line = rest.substr(0, nl);
	if (!line->empty() && line->back() == '\r')
		line->remove_suffix(1);
	rest.remove_prefix(nl + 1);
	return true;
}

// The index is the month number as struct tm counts it, from 0.
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

// The name must be given in lower case: http_parse_head stores names that way and the comparison
// is exact. The pointer is into headers and lasts only while they are unchanged.
const std::string *http_request::header(std::string_view name) const
{
	for (const auto &h : headers)
		if (h.name == name)
			return &h.value;
	return nullptr;
}

// Returns the length of the head with its closing blank line, 0 when more data is needed, or -1
// with the HTTP status in *error.
long http_head_end(std::string_view data, int *error)
{
	*error = 0;
	// Empty lines before the request line are ignored (RFC 9112 2.2).
	size_t skip = 0;
	while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n'))
		++skip;
	std::string_view d = data.substr(skip);
	size_t first_nl = d.find('\n');
	// While no LF has come, the bytes so far count as the request line, so an endless one is
	// refused early.
	if (first_nl == std::string_view::npos ? d.size() > max_request_line : first_nl > max_request_line) {
		*error = 414;
		return -1;
	}
	size_t pos = 0;
	size_t lines = 0;
	while (pos < d.size()) {
		size_t nl = d.find('\n', pos);
		if (nl == std::string_view::npos)
			break;
		size_t len = nl - pos;
		if (len == 0 || (len == 1 && d[pos] == '\r')) {
			if (pos == 0)
				break;
			// Only what follows the request line counts. For "GET / HTTP/1.0\n\n", first_nl is 14
			// and nl is 15, so the headers take 1 byte and the result is 16, plus any skipped line
			// ends.
			if (nl + 1 - (first_nl + 1) > max_header_bytes) {
				*error = 431;
				return -1;
			}
			return long(skip + nl + 1);
		}
		pos = nl + 1;
		// The extra one is the request line, which is counted here too.
		if (++lines > max_header_lines + 1) {
			*error = 431;
			return -1;
		}
	}
	// No blank line yet: the head is refused once it has outgrown the limits, so a caller does not
	// collect data without end.
	if (d.size() > first_nl + 1 + max_header_bytes || d.size() > max_request_line + max_header_bytes) {
		*error = d.find('\n') == std::string_view::npos ? 414 : 431;
		return -1;
	}
	return 0;
}

// Returns 0, or the status for the error reply; *req may then be partly filled.
int http_parse_head(std::string_view head, http_request *req)
{
	*req = http_request{};
	while (!head.empty() && (head.front() == '\r' || head.front() == '\n'))
		head.remove_prefix(1);
	std::string_view line;
	if (!next_line(head, &line))
		return 400;
	if (line.size() > max_request_line)
		return 414;
	size_t sp1 = line.find(' ');
	size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
	// Exactly two spaces are allowed, which leaves method, target and version.
	if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
		return 400;
	std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
			 version = line.substr(sp2 + 1);
	if (!is_token(method) || method.size() > 32 || target.empty())
		return 400;
	// "HTTP/2.0" is well formed but unsupported and gives 505, as "HTTP/1.5" does below;
	// "HTTX/1.1" is malformed and gives 400.
	if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") {
		if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '2' && version[5] <= '9' &&
		    version[6] == '.')
			return 505;
		return 400;
	}
	if (version[7] != '0' && version[7] != '1')
		return 505;
	req->minor = version[7] - '0';
	for (unsigned char c : vane::text_bytes(target))
		if (c <= 0x20 || c >= 0x7f)
			return 400;
	// The absolute form (as proxies send it) names this server too.
	if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
		size_t slash = target.find('/', target.find("//") + 2);
		target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
	}
	if (target.front() != '/')
		return 400;
	req->method = method;
	req->uri = target;
	// Split before decoding, so that an encoded question mark stays part of the path. The query is
	// kept undecoded.
	size_t q = target.find('?');
	std::string_view raw_path = target.substr(0, q);
	if (q != std::string_view::npos)
		req->query = target.substr(q + 1);
	size_t plen = 0;
	char *dec = lh_urldecode(raw_path.data(), raw_path.size(), &plen, LH_DECODE_STRICT);
	if (!dec)
		return 400;
	req->path.assign(dec, plen);
	free(dec);
	// After decoding, so that dot segments written as %2e%2e are resolved like plain ones.
	if (!http_normalize_path(req->path))
		return 400;

	bool have_length = false, have_host = false;
	while (next_line(head, &line)) {
		if (line.empty())
			break;
		if (line.front() == ' ' || line.front() == '\t')
			return 400; // obsolete line folding
		size_t colon = line.find(':');
		// The token check also refuses a space before the colon, as in "Host : x".
		if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
			return 400;
		std::string_view value = trim(line.substr(colon + 1));
		for (unsigned char c : vane::text_bytes(value))
			if ((c < 0x20 && c != '\t') || c == 0x7f)
				return 400;
		std::string name = lower(line.substr(0, colon));
		if (name == "content-length") {
			// At most 15 digits, which stoll can hold. A repeated header is accepted only with the
			// same number, since two lengths would leave the end of the body unclear.
			if (value.empty() || value.size() > 15 ||
			    value.find_first_not_of("0123456789") != std::string_view::npos)
				return 400;
			long long n = std::stoll(std::string(value));
			if (have_length && n != req->content_length)
				return 400;
			have_length = true;
			req->content_length = n;
		} else if (name == "transfer-encoding") {
			// A body is measured by Content-Length alone: chunked gets 411, which asks for a
			// length, and other codings get 501.
			return list_has(value, "chunked") ? 411 : 501;
		} else if (name == "host") {
			if (have_host)
				return 400;
			have_host = true;
		}
		bool merged = false;
		// Repeated headers become one value in order of arrival. Cookies are joined with "; ", the
		// separator used inside that header.
		for (auto &h : req->headers)
			if (h.name == name) {
				h.value += name == "cookie" ? "; " : ", ";
				h.value += value;
				merged = true;
				break;
			}
		if (!merged)
			req->headers.push_back({std::move(name), std::string(value)});
	}
	if (req->minor == 1 && !have_host)
		return 400;
	const std::string *conn = req->header("connection");
	// HTTP/1.0 closes unless the client asks to keep the connection; HTTP/1.1 keeps it unless
	// asked to close.
	if (req->minor == 0)
		req->keep_alive = conn && list_has(*conn, "keep-alive");
	else
		req->keep_alive = !(conn && list_has(*conn, "close"));
	const std::string *expect = req->header("expect");
	if (expect) {
		if (!iequals(*expect, "100-continue"))
			return 417;
		req->expect_continue = req->minor == 1;
	}
	return 0;
}

// Resolves empty, "." and ".." segments: "/a//b/./../c/" becomes "/a/c/". A path that climbs above
// the root, such as "/../x", returns false and is left unchanged.
bool http_normalize_path(std::string &path)
{
	if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
		return false;
	// Noted first, because splitting loses a final slash.
	bool trailing = path.size() > 1 && path.back() == '/';
	std::vector<std::string_view> segs;
	std::string_view rest(path);
	while (!rest.empty()) {
		size_t slash = rest.find('/');
		std::string_view seg = rest.substr(0, slash);
		rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
		if (seg.empty() || seg == ".")
			continue;
		if (seg == "..") {
			if (segs.empty())
				return false;
			segs.pop_back();
			continue;
		}
		segs.push_back(seg);
	}
	std::string out;
	for (auto s : segs) {
		out += '/';
		out += s;
	}
	if (out.empty() || trailing)
		out += '/';
	// The segments are views into path, so it may be replaced only after out is complete.
	path = std::move(out);
	return true;
}

const char *http_reason(int status)
{
	switch (status) {
	case 100:
		return "Continue";
	case 200:
		return "OK";
	case 204:
		return "No Content";
	case 206:
		return "Partial Content";
	case 301:
		return "Moved Permanently";
	case 302:
		return "Found";
	case 304:
		return "Not Modified";
	case 400:
		return "Bad Request";
	case 403:
		return "Forbidden";
	case 404:
		return "Not Found";
	case 405:
		return "Method Not Allowed";
	case 408:
		return "Request Timeout";
	case 411:
		return "Length Required";
	case 413:
		return "Content Too Large";
	case 414:
		return "URI Too Long";
	case 416:
		return "Range Not Satisfiable";
	case 417:
		return "Expectation Failed";
	case 431:
		return "Request Header Fields Too Large";
	case 500:
		return "Internal Server Error";
	case 501:
		return "Not Implemented";
	case 502:
		return "Bad Gateway";
	case 503:
		return "Service Unavailable";
	case 504:
		return "Gateway Timeout";
	case 505:
		return "HTTP Version Not Supported";
	default:
		// Other codes get a text by their class: 418 gives "Client Error".
		return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
	}
}

const char *mime_type(std::string_view path)
{
	static const struct {
		const char *ext, *type;
	} types[] = {
		{"html", "text/html"},
		{"htm", "text/html"},
		{"css", "text/css"},
		{"js", "application/javascript"},
		{"mjs", "application/javascript"},
		{"json", "application/json"},
		{"txt", "text/plain"},
		{"xml", "application/xml"},
		{"svg", "image/svg+xml"},
		{"png", "image/png"},
		{"gif", "image/gif"},
		{"jpg", "image/jpeg"},
		{"jpeg", "image/jpeg"},
		{"ico", "image/x-icon"},
		{"webp", "image/webp"},
		{"woff", "font/woff"},
		{"woff2", "font/woff2"},
		{"ttf", "font/ttf"},
		{"pdf", "application/pdf"},
		{"gz", "application/gzip"},
		{"tar", "application/x-tar"},
		{"zip", "application/zip"},
		{"ipk", "application/octet-stream"},
		{"bin", "application/octet-stream"},
	};
	size_t slash = path.rfind('/');
	size_t dot = path.rfind('.');
	// A dot in a directory name is no extension: "/a.d/readme" gets the default type.
	if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
		return "application/octet-stream";
	// Only the part after the last dot counts, in any case: "X.TAR.GZ" is looked up as "gz".
	std::string ext = lower(path.substr(dot + 1));
	for (const auto &t : types)
		if (ext == t.ext)
			return t.type;
	return "application/octet-stream";
}

std::string http_date(time_t t)
{
	struct tm tm;
	gmtime_r(&t, &tm);
	char buf[64];
	strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
	return buf;
}

// Returns -1 for text that is not such a date.
time_t http_parse_date(std::string_view text)
{
	// IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), what clients send.
	std::string s(trim(text));
	char wday[4], mon[4];
	int day, year, h, m, sec;
	char tz[4];
	// The widths of 3 leave room for the terminator in the 4-byte arrays. The weekday is read but
	// not compared with the date.
	if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", wday, &day, mon, &year, &h, &m, &sec, tz) != 8 ||
	    std::strcmp(tz, "GMT") != 0)
		return -1;
	int month = -1;
	for (int i = 0; i < 12; ++i)
		if (!std::strcmp(mon, month_names[i]))
			month = i;
	// Years before 1970 are refused, which keeps -1 free to mean failure; second 60 allows for a
	// leap second.
	if (month < 0 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60 || year < 1970)
		return -1;
	struct tm tm {};
	// struct tm counts years from 1900 and months from 0: Nov 1994 is 94 and 10.
	tm.tm_year = year - 1900;
	tm.tm_mon = month;
	tm.tm_mday = day;
	tm.tm_hour = h;
	tm.tm_min = m;
	tm.tm_sec = sec;
	// timegm takes the fields as UTC, where mktime would apply the local time zone.
	return timegm(&tm);
}
