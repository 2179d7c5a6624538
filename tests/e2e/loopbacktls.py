"""A maker's service played on 127.0.0.1 over HTTPS: a certificate
authority of the test's own (made with openssl) and a threading HTTP server
presenting a certificate it signed. The engine trusts it through
SSL_CERT_FILE=`ca`."""
import http.server
import os
import ssl
import subprocess
import threading


class LoopbackService:
    def __init__(self, folder, handler):
        self.ca = os.path.join(folder, "ca.pem")
        key, cert = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
        ca_key, csr, ext = (os.path.join(folder, n) for n in ("ca.key", "server.csr", "server.ext"))
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run = lambda args: subprocess.run(["openssl", *args], check=True, capture_output=True)
        run(["req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca, "-days", "1", "-subj", "/CN=test authority",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
        run(["x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-set_serial", "1", "-days", "1",
             "-extfile", ext, "-out", cert])
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
