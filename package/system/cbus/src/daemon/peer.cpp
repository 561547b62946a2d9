// Connections: accepting peers, their credentials, reading whole messages,
// queued writing, and dropping a peer without disturbing the others.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libvane/log.h>

#include "cbusd.h"

cbusd_state cbusd;

using vane::severity;

namespace {

// At most one message per second for each kind of refusal that a flood
// could otherwise turn into a flood of log lines.
bool log_allowed(std::time_t &last)
{
	std::time_t now = std::time(nullptr);
	if (now == last)
		return false;
	last = now;
	return true;
}

void peer_ids(int fd, uid_t &uid, gid_t &gid)
{
	ucred cred{};
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
		uid = cred.uid;
		gid = cred.gid;
	} else {
		// Without credentials the peer gets no more rights than nobody.
		uid = static_cast<uid_t>(-1);
		gid = static_cast<gid_t>(-1);
	}
}

void peer_names(cbusd_peer &p)
{
	if (passwd *pw = getpwuid(p.uid)) {
		p.user = pw->pw_name;
		int n = 32;
		std::vector<gid_t> gids(static_cast<std::size_t>(n));
		if (getgrouplist(pw->pw_name, p.gid, gids.data(), &n) < 0) {
			gids.resize(static_cast<std::size_t>(n));
			getgrouplist(pw->pw_name, p.gid, gids.data(), &n);
		}
		gids.resize(static_cast<std::size_t>(n));
		for (gid_t g : gids)
			if (group *gr = getgrgid(g))
				p.groups.emplace_back(gr->gr_name);
	}
	if (group *gr = getgrgid(p.gid)) {
		p.group = gr->gr_name;
		if (std::find(p.groups.begin(), p.groups.end(), p.group) == p.groups.end())
			p.groups.push_back(p.group);
	}
}

void read_again(evloop_timeout *);

// Reads from the peer unless something holds it; writes while output waits.
// A peer held back stays watched edge-triggered, which reports its hang-up
// without reporting the same unread bytes again and again.
void watch(cbusd_peer &p)
{
	if (p.dead)
		return;
	unsigned flags = EVLOOP_READ | (p.stalls ? unsigned{EVLOOP_EDGE_TRIGGER} : 0u) |
			 (p.out.empty() ? 0u : unsigned{EVLOOP_WRITE});
	if (flags != (p.io.fd.flags & (EVLOOP_EVENT_MASK | EVLOOP_EDGE_TRIGGER)))
		evloop_fd_add(&p.io.fd, flags);
}

void stall(cbusd_peer &p)
{
	if (p.stalls++ == 0)
		watch(p);
}

void unstall(cbusd_peer &p)
{
	if (p.dead || p.stalls == 0 || --p.stalls > 0)
		return;
	watch(p);
	// Messages may be waiting in its buffer, with nothing to wake us.
	cbusd.to_read.push_back(p.id);
	cbusd.again.cb = read_again;
	evloop_timeout_set(&cbusd.again, 0);
}

// Our queue has drained: the peers that waited on it are read again.
void release_waiters(cbusd_peer &p)
{
	evloop_timeout_cancel(&p.stall_timer.t);
	std::vector<std::uint32_t> ids;
	ids.swap(p.waiters);
	for (std::uint32_t id : ids)
		if (cbusd_peer *w = cbusd_find_peer(id))
			unstall(*w);
}

void stall_expired(evloop_timeout *t)
{
	cbusd_peer &p = *container_of(t, cbusd_peer_timer, t)->peer;
	vane::log_msg(severity::warning, "dropping peer %08x (uid %u): kept others waiting %d ms with %zu bytes unread",
		      p.id, static_cast<unsigned>(p.uid), cbusd_stall_ms, p.out_bytes);
	cbusd_drop_peer(p);
	cbusd_flush_all();
}

// Writes as much of the queue as the socket takes: runs of messages without
// descriptors go out together; a message with one goes alone.
void peer_flush(cbusd_peer &p)
{
	constexpr int max_iov = 64;
	while (!p.out.empty()) {
		ssize_t n;
		cbusd_out_msg &first = p.out.front();
		if (first.fd) {
			std::span<const std::uint8_t> rest(first.data.data() + first.off,
							   first.data.size() - first.off);
			n = cbus_wire::send_some(p.io.fd.fd, rest, first.fd.get());
		} else {
			iovec iov[max_iov];
			int count = 0;
			for (auto &m : p.out) {
				if (count == max_iov || m.fd)
					break;
				iov[count++] = {m.data.data() + m.off, m.data.size() - m.off};
			}
			n = cbus_wire::send_vec(p.io.fd.fd, iov, count);
		}
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			cbusd_drop_peer(p);
			return;
		}
		auto left = static_cast<std::size_t>(n);
		while (left && !p.out.empty()) {
			cbusd_out_msg &m = p.out.front();
			// The kernel took the descriptor with the first bytes.
			m.fd.reset();
			std::size_t take = std::min(left, m.data.size() - m.off);
			m.off += take;
			left -= take;
			p.out_bytes -= take;
			if (m.off == m.data.size())
				p.out.pop_front();
		}
	}
	if (!p.waiters.empty() && p.out_bytes <= cbusd_queue_low)
		release_waiters(p);
	watch(p);
}

// Charges the input buffer's growth to the peer's user; false when that
// user (or all users other than root together) holds too much.
bool charge_input(cbusd_peer &p)
{
	if (p.uid == 0)
		return true;
	std::size_t now = p.in.held();
	auto &use = cbusd.uids[p.uid];
	use.partial = use.partial - p.partial + now;
	cbusd.partial = cbusd.partial - p.partial + now;
	p.partial = now;
	return use.partial <= cbusd_max_partial_per_uid && cbusd.partial <= cbusd_max_partial;
}

void peer_read(cbusd_peer &p)
{
	// Serve a bounded number of messages per turn so that one busy peer
	// cannot starve the others; what is left in its buffer is served on the
	// next turn (the socket may have nothing more to wake us with).
	for (int budget = 64; !p.dead && !p.stalls; budget--) {
		if (budget == 0) {
			if (p.in.has_buffered()) {
				cbusd.to_read.push_back(p.id);
				cbusd.again.cb = read_again;
				evloop_timeout_set(&cbusd.again, 0);
			}
			return;
		}
		auto r = p.in.read(p.io.fd.fd);
		if (!charge_input(p)) {
			static std::time_t last;
			if (log_allowed(last))
				vane::log_msg(severity::warning,
					      "dropping peer %08x (uid %u): its user holds too much unfinished input",
					      p.id, static_cast<unsigned>(p.uid));
			cbusd_drop_peer(p);
			return;
		}
		switch (r) {
		case cbus_wire::msg_reader::incomplete:
			return;
		case cbus_wire::msg_reader::closed:
			cbusd_drop_peer(p);
			return;
		case cbus_wire::msg_reader::garbage:
			vane::log_msg(severity::warning, "dropping peer %08x (uid %u): malformed or oversized message",
				      p.id, static_cast<unsigned>(p.uid));
			cbusd_drop_peer(p);
			return;
		case cbus_wire::msg_reader::complete:
			break;
		}
		cbus_wire::attr_table tb;
		if (!cbus_wire::parse_attrs(p.in.root(), tb, true)) {
			vane::log_msg(severity::warning, "dropping peer %08x (uid %u): malformed message", p.id,
				      static_cast<unsigned>(p.uid));
			cbusd_drop_peer(p);
			return;
		}
		cbus_msghdr hdr = p.in.header();
		cbus_wire::unique_fd fd = p.in.take_fd();
		cbusd_handle_msg(p, hdr, tb, std::move(fd));
	}
}

void peer_cb(evloop_fd *u, unsigned int events)
{
	cbusd_peer *p = container_of(u, cbusd_peer_fd, fd)->peer;
	if (events & EVLOOP_WRITE)
		peer_flush(*p);
	if (!p->dead && (events & EVLOOP_READ))
		peer_read(*p);
	if (!p->dead && (u->eof || u->error) && (p->stalls || !(events & EVLOOP_READ)))
		cbusd_drop_peer(*p);
	cbusd_flush_all();
}

void read_again(evloop_timeout *)
{
	std::vector<std::uint32_t> ids;
	ids.swap(cbusd.to_read);
	for (std::uint32_t id : ids)
		if (cbusd_peer *p = cbusd_find_peer(id))
			peer_read(*p);
	cbusd_flush_all();
}

void reap(evloop_timeout *)
{
	// Releasing a peer can drop others (their queues may fail), so loop.
	while (!cbusd.dead_peers.empty()) {
		std::uint32_t id = cbusd.dead_peers.back();
		cbusd.dead_peers.pop_back();
		auto it = cbusd.peers.find(id);
		if (it == cbusd.peers.end())
			continue;
		std::unique_ptr<cbusd_peer> p = std::move(it->second);
		cbusd.peers.erase(it);
		cbusd_remove_peer_state(*p);
	}
	cbusd_flush_all();
	// A burst of big messages is over: give the memory back.
	if (cbusd.freed >= (std::size_t{256} << 10)) {
		cbusd.freed = 0;
		malloc_trim(0);
	}
}

void listen_again(evloop_timeout *)
{
	if (!cbusd.listen_fd.registered)
		evloop_fd_add(&cbusd.listen_fd, EVLOOP_READ);
}

// Out of descriptors: refuse the waiting connection through the spare
// descriptor, then rest the listener until a peer goes or a second passes
// (polling it now would only report the same connection again and again).
void out_of_descriptors(int err)
{
	static std::time_t last;
	if (log_allowed(last))
		vane::log_errno(severity::err, err, "accept", "Refusing connections for now");
	if (cbusd.spare_fd >= 0) {
		close(cbusd.spare_fd);
		int fd = accept4(cbusd.listen_fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd >= 0)
			close(fd);
		cbusd.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	}
	evloop_fd_delete(&cbusd.listen_fd);
	cbusd.listen_rest.cb = listen_again;
	evloop_timeout_set(&cbusd.listen_rest, 1000);
}

} // namespace

cbusd_peer *cbusd_find_peer(std::uint32_t id)
{
	auto it = cbusd.peers.find(id);
	if (it == cbusd.peers.end() || it->second->dead)
		return nullptr;
	return it->second.get();
}

void cbusd_drop_peer(cbusd_peer &p)
{
	if (p.dead)
		return;
	release_waiters(p);
	p.dead = true;
	if (p.io.fd.registered)
		evloop_fd_delete(&p.io.fd);
	close(p.io.fd.fd);
	p.io.fd.fd = -1;
	cbusd.freed += p.out_bytes + p.in.held();
	p.out.clear();
	p.out_bytes = 0;
	p.in = {};
	if (p.uid != 0) {
		auto &use = cbusd.uids[p.uid];
		use.partial -= p.partial;
		cbusd.partial -= p.partial;
		p.partial = 0;
		if (--use.conns == 0)
			cbusd.uids.erase(p.uid);
	}
	cbusd.dead_peers.push_back(p.id);
	cbusd.reaper.cb = reap;
	evloop_timeout_set(&cbusd.reaper, 0);
	// A descriptor is free again.
	if (!cbusd.listen_fd.registered && cbusd.listen_fd.fd >= 0) {
		evloop_timeout_cancel(&cbusd.listen_rest);
		evloop_fd_add(&cbusd.listen_fd, EVLOOP_READ);
	}
}

void cbusd_call_started(cbusd_peer &p)
{
	if (++p.pending >= cbusd_max_pending && !p.pending_stall) {
		p.pending_stall = true;
		stall(p);
	}
}

void cbusd_call_done(std::uint32_t caller)
{
	auto it = cbusd.peers.find(caller);
	if (it == cbusd.peers.end())
		return;
	cbusd_peer &p = *it->second;
	if (p.pending)
		p.pending--;
	if (p.pending_stall && p.pending < cbusd_max_pending) {
		p.pending_stall = false;
		unstall(p);
	}
}

void cbusd_send(cbusd_peer &p, std::vector<std::uint8_t> msg, cbus_wire::unique_fd fd, cbusd_peer *charge)
{
	if (p.dead)
		return;
	// The peers that fill a queue are stopped before it gets here; a peer
	// whose queue grows past the limit all the same is not reading.
	if (p.out_bytes + msg.size() > cbusd_max_queued) {
		vane::log_msg(severity::warning, "dropping peer %08x (uid %u): %zu bytes unread", p.id,
			      static_cast<unsigned>(p.uid), p.out_bytes);
		cbusd_drop_peer(p);
		return;
	}
	p.out_bytes += msg.size();
	p.out.push_back({std::move(msg), 0, std::move(fd)});
	if (!p.flush_queued) {
		p.flush_queued = true;
		cbusd.to_flush.push_back(p.id);
	}
	if (charge && !charge->dead && p.out_bytes > cbusd_queue_high &&
	    std::find(p.waiters.begin(), p.waiters.end(), charge->id) == p.waiters.end()) {
		p.waiters.push_back(charge->id);
		stall(*charge);
		// Only others waiting on us need a deadline: a peer that does not read
		// its own answers just is not read either.
		if (charge != &p && evloop_timeout_remaining(&p.stall_timer.t) < 0) {
			p.stall_timer.peer = &p;
			p.stall_timer.t.cb = stall_expired;
			evloop_timeout_set(&p.stall_timer.t, cbusd_stall_ms);
		}
	}
}

void cbusd_flush_all()
{
	// Flushing can drop a peer, which only queues more work for the reaper.
	for (std::size_t i = 0; i < cbusd.to_flush.size(); i++) {
		auto it = cbusd.peers.find(cbusd.to_flush[i]);
		if (it == cbusd.peers.end())
			continue;
		cbusd_peer &p = *it->second;
		p.flush_queued = false;
		if (!p.dead && !(p.io.fd.flags & EVLOOP_WRITE))
			peer_flush(p);
	}
	cbusd.to_flush.clear();
}

void cbusd_accept(evloop_fd *u, unsigned int)
{
	for (;;) {
		int fd = accept4(u->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			int err = errno;
			if (err == EINTR || err == ECONNABORTED)
				continue;
			if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
				out_of_descriptors(err);
			else if (err != EAGAIN && err != EWOULDBLOCK)
				vane::log_errno(severity::err, err, "accept", "Cannot take a connection");
			break;
		}
		uid_t uid;
		gid_t gid;
		peer_ids(fd, uid, gid);
		auto use = cbusd.uids.find(uid);
		if (uid != 0 && use != cbusd.uids.end() && use->second.conns >= cbusd_max_conns_per_uid) {
			static std::time_t last;
			if (log_allowed(last))
				vane::log_msg(severity::warning, "refusing a connection of uid %u: %u open already",
					      static_cast<unsigned>(uid), cbusd_max_conns_per_uid);
			close(fd);
			continue;
		}
		auto p = std::make_unique<cbusd_peer>();
		p->id = cbusd_new_id(cbusd.peers);
		p->io.fd.fd = fd;
		p->io.fd.cb = peer_cb;
		p->io.peer = p.get();
		p->uid = uid;
		p->gid = gid;
		peer_names(*p);
		if (evloop_fd_add(&p->io.fd, EVLOOP_READ) < 0) {
			close(fd);
			continue;
		}
		if (uid != 0)
			cbusd.uids[uid].conns++;
		cbusd_peer &ref = *p;
		cbusd.peers.emplace(p->id, std::move(p));
		cbus_wire::msg_builder b(cbusd.scratch);
		b.start(CBUS_MSG_HELLO, 0, ref.id);
		b.finish();
		cbusd_send(ref, cbusd.scratch);
	}
	cbusd_flush_all();
}
