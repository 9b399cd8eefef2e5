// The kernel's socket hooks: each records, by the socket's cookie, the process that creates,
// binds, connects or sends from a socket, and forgets the socket when it is released. Every hook
// lets the operation go on, so an engine that stalls or dies never holds a socket back.

#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

#define ALLOW 1

// A process by its id and when it was recorded, so that a record is not taken for a process given
// the same id later.
struct owner {
  __u32 pid;
  __u32 pad;
  __u64 at;  // boot-time nanoseconds
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  // Sockets are forgotten on release; the bound only keeps the table from growing when a release
  // goes unseen (sockets of before the hooks), the least used going first.
  __uint(max_entries, 1 << 16);
  __type(key, __u64);
  __type(value, struct owner);
} owners SEC(".maps");

// The engine's network namespace: only its sockets are recorded, since it cannot see others.
// 0 records every namespace's.
const volatile __u64 netns = 0;

static __always_inline void note(__u64 cookie) {
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  struct owner *had = bpf_map_lookup_elem(&owners, &cookie);
  // A program that sends datagram after datagram costs a lookup each, not a write.
  if (had && had->pid == pid) return;
  struct owner now = {.pid = pid, .at = bpf_ktime_get_boot_ns()};
  bpf_map_update_elem(&owners, &cookie, &now, BPF_ANY);
}

static __always_inline int noteSock(struct bpf_sock *sk) {
  if (netns == 0 || bpf_get_netns_cookie(sk) == netns) note(bpf_get_socket_cookie(sk));
  return ALLOW;
}

static __always_inline int noteAddr(struct bpf_sock_addr *ctx) {
  if (netns == 0 || bpf_get_netns_cookie(ctx) == netns) note(bpf_get_socket_cookie(ctx));
  return ALLOW;
}

SEC("cgroup/sock_create")
int zorv_create(struct bpf_sock *sk) { return noteSock(sk); }

SEC("cgroup/post_bind4")
int zorv_bind4(struct bpf_sock *sk) { return noteSock(sk); }

SEC("cgroup/post_bind6")
int zorv_bind6(struct bpf_sock *sk) { return noteSock(sk); }

SEC("cgroup/connect4")
int zorv_connect4(struct bpf_sock_addr *ctx) { return noteAddr(ctx); }

SEC("cgroup/connect6")
int zorv_connect6(struct bpf_sock_addr *ctx) { return noteAddr(ctx); }

// Datagrams sent with an address (unconnected UDP).
SEC("cgroup/sendmsg4")
int zorv_sendmsg4(struct bpf_sock_addr *ctx) { return noteAddr(ctx); }

SEC("cgroup/sendmsg6")
int zorv_sendmsg6(struct bpf_sock_addr *ctx) { return noteAddr(ctx); }

SEC("cgroup/sock_release")
int zorv_release(struct bpf_sock *sk) {
  __u64 cookie = bpf_get_socket_cookie(sk);
  bpf_map_delete_elem(&owners, &cookie);
  return ALLOW;
}

// Run by the engine's firewall rule on each datagram that is about to reach one of its queues,
// before it does: the rule runs in the sending process's own context, so the datagram is its
// sender's, connected sockets' included, whoever created, connected or last sent from the socket.
// Its answer matches nothing; the rule has no target.
SEC("socket")
int zorv_sender(struct __sk_buff *skb) {
  __u64 cookie = bpf_get_socket_cookie(skb);
  if (cookie != 0) note(cookie);
  return 0;
}

char LICENSE[] SEC("license") = "Dual BSD/GPL";
