// The TCP socket options of Darwin's <netinet/tcp.h> that the Apple
// platform files use, with Darwin's values; for the syntax check only.
#pragma once

#define TCP_NODELAY 0x01
// Idle seconds before the first keep-alive probe (Linux: TCP_KEEPIDLE).
#define TCP_KEEPALIVE 0x10
// Seconds of retransmitting before the connection is dropped.
#define TCP_RXT_CONNDROPTIME 0x80
#define TCP_KEEPINTVL 0x101
#define TCP_KEEPCNT 0x102
