"""The scripted test phone: an independent implementation of the phone side.

It is written from the protocol description with Python libraries (dissononce for
Noise, cbor2, cryptography), never from our C++ code, so that end-to-end tests
check two implementations against each other.
"""
