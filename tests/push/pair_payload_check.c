/* Checks the pairing payload's C interface on one payload, as a phone app
 * would call it: pair_payload_check <payload> <fingerprint> <listen> <port>.
 * Prints "ok" and exits 0, or names the first check that failed and
 * exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "push/pair_payload.h"

static int failed(const char* what) {
  printf("failed: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5) return failed("usage");
  kel_pair_payload* h = NULL;
  if (kel_pair_payload_parse(argv[1], &h) != KEL_PAIR_OK || h == NULL) return failed("parse");
  char buf[100];
  memset(buf, 'x', sizeof buf);
  if (kel_pair_payload_fingerprint(h, buf, 51) != KEL_PAIR_OK || strcmp(buf, argv[2]) != 0) return failed("fingerprint");
  memset(buf, 'x', sizeof buf);
  if (kel_pair_payload_fingerprint(h, buf, 50) != KEL_PAIR_BUFFER_TOO_SMALL || buf[0] != 'x')
    return failed("fingerprint into 50 bytes");
  if (kel_pair_payload_copy_field(h, 4, buf, sizeof buf) != KEL_PAIR_INVALID_ARGUMENT) return failed("field 4");
  if (kel_pair_payload_copy_field(h, KEL_PAIR_FIELD_TOKEN, buf, 65) != KEL_PAIR_OK || strlen(buf) != 64)
    return failed("token");
  kel_pair_payload* kept = h;
  if (kel_pair_payload_parse(NULL, &kept) != KEL_PAIR_INVALID_ARGUMENT || kept != h) return failed("null text");
  if (kel_pair_payload_listen(h) != (uint16_t)atoi(argv[3])) return failed("listen");
  if (kel_pair_payload_port(h) != (uint16_t)atoi(argv[4])) return failed("port");
  if (kel_pair_payload_exp(h) <= 0 || kel_pair_payload_exp(NULL) != 0) return failed("exp");
  kel_pair_payload_free(h);
  kel_pair_payload_free(NULL);
  printf("ok\n");
  return 0;
}
