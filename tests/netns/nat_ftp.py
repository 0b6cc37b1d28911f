#!/usr/bin/env python3
"""Active-mode FTP for the NAT test.

    nat_ftp.py serve ADDRESS FOLDER     pyftpdlib on ADDRESS port 21, anonymous, read-only
    nat_ftp.py fetch SERVER NAME OUT    ftplib in active mode: RETR NAME into OUT, then NOOP and
                                        QUIT on the same control connection; prints each step
"""
import ftplib
import sys


def serve(address: str, folder: str) -> None:
    import socket

    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import ActiveDTP, FTPHandler
    from pyftpdlib.servers import FTPServer

    class PortTwentyDTP(ActiveDTP):
        # Data connections from port 20, as FTP servers conventionally open them (pyftpdlib
        # would take any free port).
        def bind(self, address):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            super().bind((address[0], 20))

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(folder)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.active_dtp = PortTwentyDTP
    # The data connection goes to the public address in the PORT command, not to the control
    # connection's peer: that is what the NAT rewrote.
    handler.permit_foreign_addresses = True
    FTPServer((address, 21), handler).serve_forever()


def fetch(server: str, name: str, out: str) -> int:
    ftp = ftplib.FTP()
    ftp.connect(server, 21, timeout=10)
    ftp.login()
    ftp.set_pasv(False)
    status = 0
    try:
        with open(out, "wb") as f:
            ftp.retrbinary("RETR " + name, f.write)
        print("RETR ok", flush=True)
    except ftplib.all_errors as e:
        print(f"RETR failed: {e}", flush=True)
        status = 2
    # The control connection must still work: its sequence numbers moved with the PORT text.
    print(ftp.voidcmd("NOOP"), flush=True)
    print(ftp.quit(), flush=True)
    return status


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    else:
        sys.exit(fetch(sys.argv[2], sys.argv[3], sys.argv[4]))
