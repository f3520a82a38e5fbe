#pragma once

// Holds one initialization of the framework's crypto and SSL libraries
// (Poco::Net::initializeSSL(), which takes Poco::Crypto's as well) for as
// long as it lives. Destruction gives it back with uninitializeSSL(), which
// also shuts the framework's SSL manager down, dropping its contexts: so a
// program has one holder, made by its entry point before any thread starts
// and ended after every thread is joined.
//
// The framework counts initializations: every Poco::Crypto object (digest
// engines, ciphers, keys, certificates) raises the count while it lives.
// When the count falls to zero the framework frees the state it set up, and
// the next object to raise it from zero sets that state up again, with
// neither step ordered against the other. Two threads that make and drop
// such objects at the same moment can then free that state under each other.
// With the holder alive the count stays above zero, so objects only ever move
// it between one and more.
class SSLLibraryHolder
{
public:
    SSLLibraryHolder();
    ~SSLLibraryHolder();

    SSLLibraryHolder(const SSLLibraryHolder&) = delete;
    SSLLibraryHolder& operator=(const SSLLibraryHolder&) = delete;
};
