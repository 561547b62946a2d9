// Owners for the C objects of json-c and of libvane's TLV messages, so that
// every early return releases them.
#pragma once

#include <memory>

#include <json-c/json.h>

#include <libvane/tlv.h>

namespace vane {

struct json_put {
	void operator()(json_object *o) const noexcept { json_object_put(o); }
};
// Holds one reference to a json-c object (json_object_put on release).
using json_ptr = std::unique_ptr<json_object, json_put>;

struct json_tokener_release {
	void operator()(json_tokener *t) const noexcept { json_tokener_free(t); }
};
using json_tokener_ptr = std::unique_ptr<json_tokener, json_tokener_release>;

// A tlv_buf started as a message of root id `id` (0: a table of fields) and
// freed when it goes. ok() is false when the first allocation failed.
class tlv_buffer {
      public:
	explicit tlv_buffer(int id = 0) noexcept { ok_ = tlv_buf_init(&buf_, id) == 0; }
	tlv_buffer(const tlv_buffer &) = delete;
	tlv_buffer &operator=(const tlv_buffer &) = delete;
	~tlv_buffer() { tlv_buf_free(&buf_); }

	bool ok() const noexcept { return ok_; }
	// Starts over as an empty message (what was built is dropped).
	bool reset(int id = 0) noexcept
	{
		ok_ = tlv_buf_init(&buf_, id) == 0;
		return ok_;
	}
	tlv_buf *get() noexcept { return &buf_; }
	operator tlv_buf *() noexcept { return &buf_; }
	tlv_attr *root() const noexcept { return tlv_buf_root(&buf_); }
	unsigned int len() const noexcept { return tlv_buf_len(&buf_); }

      private:
	tlv_buf buf_{};
	bool ok_ = false;
};

} // namespace vane
