"""Signs S3 requests with botocore's S3SigV4Auth and prints their
Authorization headers, as a reference for our own signer.

Reads a JSON array of requests from the file named by the first argument:
  {"method", "endpoint" (scheme://host[:port]), "bucket", "key" (not encoded;
   "" for the bucket itself), "query" ([[name, value], ...], not encoded),
   "headers" ([[name, value], ...]), "body", "access_key", "secret_key",
   "token", "region", "amz_date"}
Writes a JSON array of the Authorization values, in the same order.
"""

import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def sign(r):
    path = "/" + percent_encode(r["bucket"], safe="~")
    if r["key"]:
        # The way botocore's own serializer puts an S3 key into a path.
        path += "/" + percent_encode(r["key"], safe="/~")
    request = AWSRequest(method=r["method"], url=r["endpoint"] + path,
                         data=r["body"].encode("utf-8"),
                         params=[tuple(p) for p in r["query"]])
    for name, value in r["headers"]:
        request.headers[name] = value  # repeated names accumulate
    auth = S3SigV4Auth(Credentials(r["access_key"], r["secret_key"], r["token"] or None),
                       "s3", r["region"])
    # add_auth() without its own clock: the steps it takes, at a fixed time.
    request.context["timestamp"] = r["amz_date"]
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    auth._inject_signature_to_request(request, signature)
    return request.headers["Authorization"]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        requests = json.load(f)
    json.dump([sign(r) for r in requests], sys.stdout)


if __name__ == "__main__":
    main()
