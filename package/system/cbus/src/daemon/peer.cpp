// Connections: accepting peers, their credentials, reading whole messages,
// queued writing, and dropping a peer without disturbing the others.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "cbusd.h"

cbusd_state cbusd;

namespace {

void peer_credentials(cbusd_peer &p)
{
	ucred cred{};
	socklen_t len = sizeof(cred);
	if (getsockopt(p.io.fd.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
		p.uid = cred.uid;
		p.gid = cred.gid;
	} else {
		// Without credentials the peer gets no more rights than nobody.
		p.uid = static_cast<uid_t>(-1);
		p.gid = static_cast<gid_t>(-1);
	}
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
	unsigned flags = EVLOOP_READ | (p.out.empty() ? 0 : EVLOOP_WRITE);
	if (flags != (p.io.fd.flags & EVLOOP_EVENT_MASK))
		evloop_fd_add(&p.io.fd, flags);
}

void read_again(evloop_timeout *);

void peer_read(cbusd_peer &p)
{
	// Serve a bounded number of messages per turn so that one busy peer
	// cannot starve the others; what is left in its buffer is served on the
	// next turn (the socket may have nothing more to wake us with).
	for (int budget = 64; !p.dead; budget--) {
		if (budget == 0) {
			if (p.in.has_buffered()) {
				cbusd.to_read.push_back(p.id);
				cbusd.again.cb = read_again;
				evloop_timeout_set(&cbusd.again, 0);
			}
			return;
		}
		switch (p.in.read(p.io.fd.fd)) {
		case cbus_wire::msg_reader::incomplete:
			return;
		case cbus_wire::msg_reader::closed:
			cbusd_drop_peer(p);
			return;
		case cbus_wire::msg_reader::garbage:
			syslog(LOG_WARNING, "dropping peer %08x (uid %u): malformed or oversized message", p.id,
			       static_cast<unsigned>(p.uid));
			cbusd_drop_peer(p);
			return;
		case cbus_wire::msg_reader::complete:
			break;
		}
		cbus_wire::attr_table tb;
		if (!cbus_wire::parse_attrs(p.in.root(), tb, true)) {
			syslog(LOG_WARNING, "dropping peer %08x (uid %u): malformed message", p.id,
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
	if (!p->dead && (u->eof || u->error) && !(events & EVLOOP_READ))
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
	p.dead = true;
	evloop_fd_delete(&p.io.fd);
	close(p.io.fd.fd);
	p.io.fd.fd = -1;
	p.out.clear();
	p.out_bytes = 0;
	cbusd.dead_peers.push_back(p.id);
	cbusd.reaper.cb = reap;
	evloop_timeout_set(&cbusd.reaper, 0);
}

void cbusd_send(cbusd_peer &p, std::vector<std::uint8_t> msg, cbus_wire::unique_fd fd)
{
	if (p.dead)
		return;
	// A peer that stops reading must not make the daemon hold its traffic
	// forever: past the limit it is dropped like any other misbehaving peer.
	if (p.out_bytes + msg.size() > cbusd_max_queued) {
		syslog(LOG_WARNING, "dropping peer %08x (uid %u): %zu bytes unread", p.id, static_cast<unsigned>(p.uid),
		       p.out_bytes);
		cbusd_drop_peer(p);
		return;
	}
	p.out_bytes += msg.size();
	p.out.push_back({std::move(msg), 0, std::move(fd)});
	if (!p.flush_queued) {
		p.flush_queued = true;
		cbusd.to_flush.push_back(p.id);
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
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				syslog(LOG_ERR, "accept: %m");
			break;
		}
		auto p = std::make_unique<cbusd_peer>();
		p->id = cbusd_new_id(cbusd.peers);
		p->io.fd.fd = fd;
		p->io.fd.cb = peer_cb;
		p->io.peer = p.get();
		peer_credentials(*p);
		if (evloop_fd_add(&p->io.fd, EVLOOP_READ) < 0) {
			close(fd);
			continue;
		}
		cbusd_peer &ref = *p;
		cbusd.peers.emplace(p->id, std::move(p));
		cbus_wire::msg_builder b(cbusd.scratch);
		b.start(CBUS_MSG_HELLO, 0, ref.id);
		b.finish();
		cbusd_send(ref, cbusd.scratch);
	}
	cbusd_flush_all();
}
