// snappy-peer: Go's github.com/golang/snappy framing reader and writer, as a peer we
// did not write for the stream compression tests.
//
//	snappy-peer decode IN OUT          reads a framed stream from IN, writes the data to OUT
//	snappy-peer encode IN OUT SIZE     writes IN through the framing writer, SIZE bytes per write
//
// Errors go to stderr with exit status 1.
package main

import (
	"fmt"
	"io"
	"os"
	"strconv"

	"github.com/golang/snappy"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "snappy-peer:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) < 4 {
		fail(fmt.Errorf("usage: snappy-peer decode IN OUT | encode IN OUT SIZE"))
	}
	in, err := os.Open(os.Args[2])
	if err != nil {
		fail(err)
	}
	defer in.Close()
	out, err := os.Create(os.Args[3])
	if err != nil {
		fail(err)
	}
	switch os.Args[1] {
	case "decode":
		if _, err := io.Copy(out, snappy.NewReader(in)); err != nil {
			fail(err)
		}
	case "encode":
		if len(os.Args) < 5 {
			fail(fmt.Errorf("encode needs a write size"))
		}
		size, err := strconv.Atoi(os.Args[4])
		if err != nil || size <= 0 {
			fail(fmt.Errorf("bad write size %q", os.Args[4]))
		}
		data, err := io.ReadAll(in)
		if err != nil {
			fail(err)
		}
		// The unbuffered writer emits the chunks of each Write at once.
		w := snappy.NewWriter(out)
		for len(data) > 0 {
			n := size
			if n > len(data) {
				n = len(data)
			}
			if _, err := w.Write(data[:n]); err != nil {
				fail(err)
			}
			data = data[n:]
		}
		if err := w.Close(); err != nil {
			fail(err)
		}
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
	if err := out.Close(); err != nil {
		fail(err)
	}
}
