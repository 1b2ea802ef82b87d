// A QUIC peer for interoperability tests, built on quic-go.
//
//	quic_peer server -cert C -key K          listen on 127.0.0.1:0, print "listening ADDR", then
//	                                         echo every stream of every connection until EOF
//	quic_peer client -ca CA -name N -bytes B [-alpn P] [-streams S] ADDR
//	                                         open S streams (default 1); on each send B bytes of the
//	                                         shared pseudo-random sequence, close the sending side and
//	                                         read everything back; print one line per stream
//
// Lines printed:
//
//	got STREAM N SHA256        the server read N bytes on a stream (hex SHA-256 of them)
//	sent N SHA256 echo ok      the client's bytes came back unchanged
//	sent N SHA256 echo bad: …  they did not
//	error: …                   anything else that failed
//
// The test kills the peer when done; -life bounds it should the test go away first.
package main

import (
	"bytes"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

// Pattern is the xorshift64 sequence of the other Go peers.
type Pattern struct{ x uint64 }

func NewPattern() *Pattern { return &Pattern{x: 0x9E3779B97F4A7C15} }

func (p *Pattern) Fill(b []byte) {
	for i := range b {
		if i%8 == 0 {
			p.x ^= p.x << 13
			p.x ^= p.x >> 7
			p.x ^= p.x << 17
		}
		b[i] = byte(p.x >> (8 * uint(i%8)))
	}
}

var out sync.Mutex

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

func quicConfig() *quic.Config {
	return &quic.Config{MaxIdleTimeout: 30 * time.Second, KeepAlivePeriod: 10 * time.Second, MaxIncomingStreams: 1000}
}

func serve(cert, key string) {
	pair, err := tls.LoadX509KeyPair(cert, key)
	if err != nil {
		say("error: %v", err)
		os.Exit(1)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"ryx"}}
	ln, err := quic.ListenAddr("127.0.0.1:0", tlsConf, quicConfig())
	if err != nil {
		say("error: %v", err)
		os.Exit(1)
	}
	say("listening %s", ln.Addr().String())
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			say("error: accept: %v", err)
			return
		}
		go func() {
			for i := 0; ; i++ {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go echo(i, s)
			}
		}()
	}
}

// echo sends back what it reads, then ends its side once the peer ended its own.
func echo(i int, s quic.Stream) {
	h := sha256.New()
	n, err := io.Copy(io.MultiWriter(s, h), s)
	if err != nil {
		say("error: stream %d: %v", i, err)
		return
	}
	s.Close()
	say("got %d %d %s", i, n, hex.EncodeToString(h.Sum(nil)))
}

func client(ca, name, alpn string, size int64, streams int, addr string) {
	pem, err := ioutil.ReadFile(ca)
	if err != nil {
		say("error: %v", err)
		os.Exit(1)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	tlsConf := &tls.Config{RootCAs: roots, ServerName: name, NextProtos: []string{alpn}}
	conn, err := quic.DialAddr(addr, tlsConf, quicConfig())
	if err != nil {
		say("error: dial: %v", err)
		os.Exit(1)
	}
	var wg sync.WaitGroup
	for i := 0; i < streams; i++ {
		s, err := conn.OpenStreamSync(context.Background())
		if err != nil {
			say("error: open stream: %v", err)
			os.Exit(1)
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			roundTrip(s, size)
		}()
	}
	wg.Wait()
	conn.CloseWithError(0, "")
}

func roundTrip(s quic.Stream, size int64) {
	sent := sha256.New()
	got := sha256.New()
	done := make(chan error, 1)
	var received int64
	go func() {
		n, err := io.Copy(got, s)
		received = n
		done <- err
	}()
	p := NewPattern()
	buf := make([]byte, 64*1024)
	for left := size; left > 0; {
		n := int64(len(buf))
		if left < n {
			n = left
		}
		p.Fill(buf[:n])
		sent.Write(buf[:n])
		if _, err := s.Write(buf[:n]); err != nil {
			say("error: write: %v", err)
			return
		}
		left -= n
	}
	s.Close()
	if err := <-done; err != nil {
		say("error: read: %v", err)
		return
	}
	a, b := sent.Sum(nil), got.Sum(nil)
	if received == size && bytes.Equal(a, b) {
		say("sent %d %s echo ok", size, hex.EncodeToString(a))
	} else {
		say("sent %d %s echo bad: %d bytes back", size, hex.EncodeToString(a), received)
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: quic_peer server|client [flags]")
		os.Exit(2)
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	life := fs.Duration("life", 10*time.Minute, "exit after this long whatever happens")
	cert := fs.String("cert", "", "server certificate")
	key := fs.String("key", "", "server key")
	ca := fs.String("ca", "", "trusted CA of the client")
	name := fs.String("name", "localhost", "server name the client checks")
	alpn := fs.String("alpn", "ryx", "application protocol the client offers")
	size := fs.Int64("bytes", 1<<20, "bytes per stream")
	streams := fs.Int("streams", 1, "streams the client opens")
	fs.Parse(os.Args[2:])
	time.AfterFunc(*life, func() { os.Exit(3) }) // never outlives a test that went away
	switch os.Args[1] {
	case "server":
		serve(*cert, *key)
	case "client":
		client(*ca, *name, *alpn, *size, *streams, fs.Arg(0))
		out.Lock()
		os.Exit(0)
	}
}
