#!/usr/bin/env python3
"""Watches the RTP packets on the loopback interface of the test's network namespace.

Prints one line for every RTP packet that crosses lo, as the kernel stamped it on arrival:
"<seconds> <source port> <destination port> <payload type> <sequence number>". RTCP and
every packet that is not RTP (SIP, other UDP, TCP) are left out. Needs CAP_NET_RAW in the
namespace (the test sandbox runs as root there). Ends when its standard input closes.
"""
import os
import select
import socket
import struct
import sys

ETH_P_ALL = 0x0003
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4


def main():
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind(("lo", 0))
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    out = sys.stdout
    print("ready", flush=True)
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    poller.register(sys.stdin, select.POLLIN | select.POLLHUP)
    while True:
        for fd, _ in poller.poll():
            if fd == sys.stdin.fileno():
                if not os.read(fd, 4096):
                    return
                continue
            while True:
                try:
                    data, ancdata, _, address = sock.recvmsg(2048, 64, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                # Loopback hands every packet to a packet socket twice: as sent and as received.
                if address[2] == PACKET_OUTGOING:
                    continue
                # Ethernet header (14 bytes, all zero on lo), IPv4, UDP.
                if len(data) < 14 + 20 + 8 + 12 or data[12:14] != b"\x08\x00":
                    continue
                ip = data[14:]
                if ip[0] >> 4 != 4 or ip[9] != 17:
                    continue
                udp = ip[(ip[0] & 0x0F) * 4:]
                source, destination = struct.unpack("!HH", udp[:4])
                rtp = udp[8:]
                if len(rtp) < 12 or rtp[0] >> 6 != 2 or 200 <= rtp[1] <= 204:
                    continue
                stamp = 0.0
                for level, kind, value in ancdata:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = struct.unpack("qq", value[:16])
                        stamp = seconds + nanoseconds / 1e9
                sequence = struct.unpack("!H", rtp[2:4])[0]
                out.write(f"{stamp:.6f} {source} {destination} {rtp[1] & 0x7F} {sequence}\n")
            out.flush()


if __name__ == "__main__":
    main()
