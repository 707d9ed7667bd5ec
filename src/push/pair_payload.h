/* The pairing payload's C interface, for the phone apps: decodes the line
 * `kel pair` shows (see push/pair.h for its grammar) into an opaque handle
 * and copies its fields out. A phone build links only the kel_pair_payload
 * library.
 *
 * Every function that can fail returns a kel_pair_result. The handle is
 * the caller's from a successful parse until kel_pair_payload_free; the
 * accessors never allocate and keep nothing of the caller's buffers. No
 * global state: any thread, but a handle must not be freed while another
 * thread uses it. */
#ifndef KEL_PAIR_PAYLOAD_H
#define KEL_PAIR_PAYLOAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum kel_pair_result {
  KEL_PAIR_OK = 0,
  KEL_PAIR_MALFORMED = 1,
  KEL_PAIR_UNSUPPORTED_VERSION = 2,
  KEL_PAIR_PRIVATE_KEY = 3,
  KEL_PAIR_BUFFER_TOO_SMALL = 4,
  KEL_PAIR_INVALID_ARGUMENT = 5,
  KEL_PAIR_OUT_OF_MEMORY = 6
};

/* The strings kel_pair_payload_copy_field copies; 4 is no field. */
enum kel_pair_field {
  KEL_PAIR_FIELD_NAME = 0,
  KEL_PAIR_FIELD_HOST = 1,
  KEL_PAIR_FIELD_USER = 2,
  KEL_PAIR_FIELD_KEL_HOME = 3,
  KEL_PAIR_FIELD_TOKEN = 5
};

typedef struct kel_pair_payload kel_pair_payload;

/* NUL-terminated text; on KEL_PAIR_OK stores a new handle in *out_,
 * otherwise leaves *out_ untouched. */
int kel_pair_payload_parse(const char* text_, kel_pair_payload** out_);
/* Null is ignored. */
void kel_pair_payload_free(kel_pair_payload* payload);
/* Copies the field and a NUL; the token needs 65 bytes. A buffer too small
 * is left untouched. */
int kel_pair_payload_copy_field(const kel_pair_payload* payload, int field, char* buf, size_t buf_len);
/* "SHA256:" and 43 base64 characters: 51 bytes with the NUL. */
int kel_pair_payload_fingerprint(const kel_pair_payload* payload, char* buf, size_t buf_len);
/* Expiry in milliseconds since the epoch; 0 for null. */
int64_t kel_pair_payload_exp(const kel_pair_payload* payload);
/* The consume port and the SSH port; 0 for null. */
uint16_t kel_pair_payload_listen(const kel_pair_payload* payload);
uint16_t kel_pair_payload_port(const kel_pair_payload* payload);

#ifdef __cplusplus
}
#endif

#endif
