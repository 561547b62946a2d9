/*
 * librorehttp: the byte-level work of the web runtime's HTTP layer.
 *
 *  - lh_urlencode / lh_urldecode: percent-encoding and -decoding;
 *  - lh_header_attribute: main value and attributes of header values such
 *    as Content-Type, Content-Disposition and Cookie;
 *  - lh_urldec_*: streaming application/x-www-form-urlencoded decoder;
 *  - lh_mpart_*: streaming multipart/form-data parser.
 *
 * The parsers are fed chunks of any size and report through one callback.
 * Every allocation failure turns into the call's failure result (null or
 * false); nothing here throws or aborts. Not thread-safe per parser; distinct
 * parsers are independent.
 */
#ifndef ROREHTTP_H
#define ROREHTTP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encoding flags. */
enum {
	LH_ENCODE_FULL = 1,       /* also encode the reserved # $ & + , / : ; = ? @ */
	LH_ENCODE_IF_NEEDED = 2,  /* return null when no byte would change */
	LH_ENCODE_SPACE_PLUS = 4, /* a space becomes "+" instead of "%20" */
};

/* Decoding flags. */
enum {
	LH_DECODE_STRICT = 1,    /* a "%" without two hex digits fails the call */
	LH_DECODE_IF_NEEDED = 2, /* return null when nothing was decoded */
	LH_DECODE_KEEP_PLUS = 4, /* the default: "+" stays "+" */
	LH_DECODE_PLUS = 8,      /* "+" becomes a space */
};

/* URL-encoded decoder events. */
enum {
	LH_URLDEC_TUPLE = 0, /* a pair starts; answer true collects name and value */
	LH_URLDEC_NAME = 1,
	LH_URLDEC_VALUE = 2, /* data null for an empty collected value */
	LH_URLDEC_EOF = 3,   /* never emitted */
	LH_URLDEC_ERROR = 4,
};

/* Multipart parser events. */
enum {
	LH_MPART_BODY_BEGIN = 0, /* data: the boundary */
	LH_MPART_PART_INIT = 1,  /* answer true collects each header whole */
	LH_MPART_HEADER_NAME = 2,
	LH_MPART_HEADER_VALUE = 3, /* data null for an empty collected value */
	LH_MPART_PART_BEGIN = 4,   /* answer true collects the part's data */
	LH_MPART_PART_DATA = 5,
	LH_MPART_PART_END = 6,
	LH_MPART_BODY_END = 7, /* data: the boundary */
	LH_MPART_EOF = 8,
	LH_MPART_ERROR = 9, /* data: the error text */
};

/*
 * Percent-encodes length bytes of text (length 0: text is zero-terminated).
 * Returns a malloc'd, zero-terminated result the caller frees, and stores its
 * length through out_length when given. Null when LH_ENCODE_IF_NEEDED is set
 * and nothing would change, or when memory runs out.
 */
char *lh_urlencode(const char *text, size_t length, size_t *out_length, int flags);

/*
 * Percent-decodes like lh_urlencode encodes. Null under LH_DECODE_STRICT when
 * a "%" lacks two hex digits, under LH_DECODE_IF_NEEDED when nothing was
 * decoded, or when memory runs out. The result may hold NUL bytes: use the
 * out_length.
 */
char *lh_urldecode(const char *text, size_t length, size_t *out_length, int flags);

/*
 * The attribute `name` (compared without regard to case) of a header value
 * such as `form-data; name="x"`, or its main value when name is null.
 * Percent-decoded ("+" kept), backslash-quote pairs turned into quotes.
 * Malloc'd result; null when the attribute is missing, when the text is
 * malformed before it, or when memory runs out.
 */
char *lh_header_attribute(const char *text, size_t length, const char *name, size_t *out_length);

typedef struct lh_urldec lh_urldec;
typedef struct lh_mpart lh_mpart;

/*
 * Event callbacks. data points into the parser (valid during the call only)
 * or is null. The return value is the answer to TUPLE, PART_INIT and
 * PART_BEGIN and ignored otherwise. In streaming mode (answer false) only
 * non-empty pieces are reported.
 */
typedef bool (*lh_urldec_callback)(lh_urldec *parser, int event, const char *data, size_t length, void *context);
typedef bool (*lh_mpart_callback)(lh_mpart *parser, int event, const char *data, size_t length, void *context);

/* A new decoder (null when out of memory). trace, when given, receives a log
 * of every state change, event and buffer change. */
lh_urldec *lh_urldec_new(FILE *trace);
void lh_urldec_set_callback(lh_urldec *parser, lh_urldec_callback callback, void *context);
/* Bounds each collected name and value (default 4096); values below 1024
 * are ignored. */
void lh_urldec_set_size_limit(lh_urldec *parser, size_t limit);
/* Feeds a chunk; data null marks the end of input. False after an error
 * (reported as an ERROR event, except for memory exhaustion) and on every
 * later call. */
bool lh_urldec_parse(lh_urldec *parser, const char *data, size_t length);
void lh_urldec_free(lh_urldec *parser);

lh_mpart *lh_mpart_new(FILE *trace);
void lh_mpart_set_callback(lh_mpart *parser, lh_mpart_callback callback, void *context);
/* Bounds each collected header name, header value and part value (default
 * 4096); values below 1024 are ignored. Streamed data is not bounded. */
void lh_mpart_set_size_limit(lh_mpart *parser, size_t limit);
/*
 * Pushes the boundary of a multipart content type (at most three nested).
 * Returns the parser's copy (length through out_length when given), or null
 * when the type is not multipart/..., has no usable boundary (missing, empty
 * or holding a carriage return), the stack is full, or memory runs out.
 * Call once after lh_mpart_new with the request's Content-Type.
 */
const char *lh_mpart_parse_boundary(lh_mpart *parser, const char *content_type, size_t *out_length);
/* Feeds a chunk; data null marks the end of input. As lh_urldec_parse. */
bool lh_mpart_parse(lh_mpart *parser, const char *data, size_t length);
void lh_mpart_free(lh_mpart *parser);

#ifdef __cplusplus
}
#endif

#endif
