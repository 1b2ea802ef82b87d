// Reads one PROXY protocol header from standard input with pires/go-proxyproto and
// prints what it understood, then the bytes that followed the header:
//
//	version=2 command=PROXY proto=TCPv4 src=1.2.3.4:5678 dst=127.0.0.1:80
//	rest="payload"
//
// A header the library refuses gives "error=..." and exit status 1.
package main

import (
	"bufio"
	"fmt"
	"io"
	"os"

	proxyproto "github.com/pires/go-proxyproto"
)

func main() {
	r := bufio.NewReader(os.Stdin)
	h, err := proxyproto.Read(r)
	if err != nil {
		fmt.Printf("error=%v\n", err)
		os.Exit(1)
	}
	command := "LOCAL"
	if h.Command.IsProxy() {
		command = "PROXY"
	}
	proto := map[proxyproto.AddressFamilyAndProtocol]string{
		proxyproto.TCPv4: "TCPv4", proxyproto.TCPv6: "TCPv6", proxyproto.UDPv4: "UDPv4",
		proxyproto.UDPv6: "UDPv6", proxyproto.UNSPEC: "UNSPEC",
	}[h.TransportProtocol]
	src, dst := "-", "-"
	if h.SourceAddr != nil {
		src = h.SourceAddr.String()
	}
	if h.DestinationAddr != nil {
		dst = h.DestinationAddr.String()
	}
	fmt.Printf("version=%d command=%s proto=%s src=%s dst=%s\n", h.Version, command, proto, src, dst)
	rest, _ := io.ReadAll(r)
	fmt.Printf("rest=%q\n", rest)
}
