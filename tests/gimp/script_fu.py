"""Sends one Script-Fu expression to GIMP's Script-Fu server and prints the
answer; exit 1 when GIMP reports an error, 2 when there is no server.

  script_fu.py PORT EXPRESSION

The server's wire: 'G', the length in two bytes (big-endian), the text;
the answer: 'G', an error byte, the length in two bytes, the text.
"""
import socket
import sys
import time


def connect(port):
    # GIMP takes a while to start the server: wait for it to listen.
    for _ in range(1200):
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            time.sleep(0.1)
    print(f"no Script-Fu server on port {port}", file=sys.stderr)
    sys.exit(2)


def read(sock, n):
    data = b""
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            sys.exit("the Script-Fu server closed the connection")
        data += part
    return data


def main():
    port, expression = int(sys.argv[1]), sys.argv[2].encode()
    with connect(port) as sock:
        sock.sendall(b"G" + len(expression).to_bytes(2, "big") + expression)
        head = read(sock, 4)
        answer = read(sock, int.from_bytes(head[2:4], "big")).decode()
    print(answer)
    sys.exit(1 if head[1] else 0)


if __name__ == "__main__":
    main()
