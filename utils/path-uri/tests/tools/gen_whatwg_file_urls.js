// Regenerates ../testdata/whatwg_file_urls.json and whatwg_special_urls.json:
// how a WHATWG URL parser reads each input below. Run with `node gen_whatwg_file_urls.js` when inputs change;
// the tests only read the committed JSON.
'use strict';
const fs = require('fs');
const path = require('path');

const inputs = [
  // plain forms
  'file:///', 'file://', 'file:', 'file:/', 'file:x', 'file:/x', 'file:///x', 'file:////x',
  'file://///x', 'FILE:///x', 'File:///A/B', 'file:///a/b/', 'file:///a//b', 'file:///a/b//',
  // dot segments
  'file:///a/./b', 'file:///a/../b', 'file:///../a', 'file:///a/..', 'file:///a/.', 'file:///a/%2e/b',
  'file:///a/%2E%2e/b', 'file:///a/.%2e/b', 'file:///a/%2e./b', 'file:///a/..%2f/b', 'file:///..',
  'file:///a/b/../../..', 'file:///a/...', 'file:///a/.../b',
  // backslashes
  'file:\\\\\\x', 'file:\\x', 'file:///a\\b', 'file://\\x', 'file:/\\x\\y',
  // query and fragment
  'file:///x?', 'file:///x#', 'file:///x?q=1', 'file:///x#f', 'file:///x?a#b', 'file:///x?a b',
  "file:///x?'", 'file:///x#a b', 'file:///x#`', 'file:///?', 'file:#f', 'file:?q',
  // percent-encoding in paths
  'file:///a b', 'file:///a%20b', 'file:///a"b', 'file:///a<b>', 'file:///a`b', 'file:///a{b}',
  'file:///a^b', 'file:///a|b', "file:///a'b", 'file:///a[b]', 'file:///a@b', 'file:///a:b',
  'file:///a;b=c', 'file:///a&b', 'file:///a$b', 'file:///a!b', 'file:///a~b', 'file:///a+b',
  'file:///a,b', 'file:///a*b', 'file:///a(b)', 'file:///100%', 'file:///a%zzb', 'file:///a%2',
  'file:///a%00b', 'file:///a%2Fb', 'file:///a%2fb', 'file:///a%5Cb', 'file:///é', 'file:///%C3%A9',
  'file:///日本', 'file:///\u{1F600}', 'file:///a\u007Fb', 'file:///a\u0001b', 'file:///a\u00A0b',
  'file:///%00/bad/path/L2EAYg', 'file:///a%62', 'file:///ab',
  // tabs, newlines and surrounding space
  ' file:///x ', '\tfile:///x\n', 'file:///a\tb', 'file:///a\nb', 'fi\tle:///x', '\u0001file:///x\u0001',
  // drive letters
  'file:///c:/x', 'file:///C:/x', 'file:///c|/x', 'file:///C|/x', 'file:c:/x', 'file:c|/x',
  'file:/c:/x', 'file://c:/x', 'file://c|/x', 'file://c:', 'file:///c:', 'file:///c|', 'file:///c:/',
  'file:///c:/..', 'file:///c:/../..', 'file:///c:/x/../..', 'file:///c%3a/x', 'file:///c%3A/x',
  'file:///c%7C/x', 'file:///cc:/x', 'file:///1:/x', 'file:///a/c:/x', 'file:///a/c|/x', 'file:c:',
  'file:///C:/Users/Me', 'file:////c:/x', 'file://server/c:/x', 'file://server/c|/x',
  'file:///C:/a%5Cb', 'file:///C:/%55sers', 'file:///c%3a', 'file:C:\\Users\\x', 'file://server/share/..',
  'file://SERVER/Share/X', 'file://0x7f.1/share', 'file://[0:0:0:0:0:0:0:1]/share', 'file:///C:/a/../../..',
  // hosts
  'file://localhost/x', 'file://LOCALHOST/x', 'file://localhost', 'file://localhost/', 'file://server/x',
  'file://Server/Share', 'file://server', 'file://server/', 'file://ser%76er/x', 'file://a.b.c/x',
  'file://a..b/x', 'file://./x', 'file://../x', 'file://a./x',
  'file://user@host/x', 'file://:pw@host/x', 'file://host:80/x', 'file://host:/x', 'file://ho st/x',
  'file://ho%20st/x', 'file://ho<st/x', 'file://ho^st/x', 'file://ho|st/x', 'file://ho%st/x',
  'file://ho%25st/x', 'file://ho%2Fst/x', 'file://ho\u007Fst/x', 'file://ho_st/x', 'file://ho-st/x',
  'file://ho*st/x', 'file://ho$st/x', 'file://ho"st/x', 'file://ho{st}/x', 'file://ho`st/x',
  "file://ho'st/x", 'file://ho!st/x', 'file://ho~st/x', 'file://ho,st/x', 'file://ho;st/x',
  'file://ho=st/x', 'file://ho&st/x', 'file://ho+st/x', 'file://ho(st)/x',
  'file://h\u00e9st/x', 'file://xn--hst-bma/x',
  // labels in the "xn--" form that are no valid Punycode of a valid name
  'file://xn--a/x', 'file://a.xn--/x', 'file://XN--ZZ/x',
  // IPv4
  'file://127.0.0.1/x', 'file://1.2.3/x', 'file://1.2/x', 'file://1/x', 'file://0x7f.1/x',
  'file://0177.0.0.1/x', 'file://1.2.3.4./x', 'file://1.2.3.256/x', 'file://1.2.3.4.5/x',
  'file://4294967295/x', 'file://4294967296/x', 'file://0x/x', 'file://0xg/x', 'file://1.2.3.09/x',
  'file://a.1/x', 'file://1.a/x', 'file://a.0x1/x', 'file://256.1.1/x', 'file://1.65536/x',
  'file://1.65535/x', 'file://09/x', 'file://08.1/x', 'file://%31.2.3.4/x', 'file://1.2.3.4../x',
  // IPv6
  'file://[::1]/x', 'file://[::]/x', 'file://[1:2:3:4:5:6:7:8]/x', 'file://[1:0:0:0:0:0:0:8]/x',
  'file://[1:0:0:2:0:0:0:8]/x', 'file://[0:0:1:0:0:1:0:0]/x', 'file://[::ffff:1.2.3.4]/x',
  'file://[::1.2.3.4]/x', 'file://[ABCD::EF]/x', 'file://[1::2::3]/x', 'file://[1:2:3:4:5:6:7:8:9]/x',
  'file://[1:2:3:4:5:6:7]/x', 'file://[::1/x', 'file://[::1]x/x', 'file://[:1]/x', 'file://[1:]/x',
  'file://[::1.2.3]/x', 'file://[::1.2.3.4.5]/x', 'file://[::1.2.3.256]/x', 'file://[::01.2.3.4]/x',
  'file://[12345::]/x', 'file://[::g]/x', 'file://[1:2:3:4:5:6:1.2.3.4]/x', 'file://[]/x',
  'file://[::1]:80/x', 'file://[0:0:0:0:0:0:0:0]/x', 'file://[1:0:0:0:0:0:0:0]/x',
  'file://[0:1:0:1:0:1:0:1]/x', 'file://[fe80::1%25eth0]/x',
  // other schemes and failures
  'urn:x', 'http://example.com/x', 'HTTPS://x/y', 'mailto:a@b', 'x:', 'a+b-c.d:/x', '/x', 'x',
  '', ' ', ':x', '1file:///x', 'file', 'fi le:///x', 'file;:///x', 'c:/x', 'c:\\x',
];

// How a WHATWG parser reads each input: a failure, or the named properties
// of the URL, in that order.
function read(inputs, properties) {
  return inputs.map((input) => {
    let url;
    try {
      url = new URL(input);
    } catch (e) {
      return { input, failure: true };
    }
    const out = { input, failure: false };
    for (const property of properties) out[property] = url[property];
    return out;
  });
}

// UNC server names: each is read as the host of file://SERVER/share/x, as a
// UNC path's server becomes its URI's host. None holds "/", "\\", "?" or "#",
// which would end the host early there; those are refused as hosts anyway.
const uncServers = [
  // domains: lower case, percent-decoding, the forbidden code points
  'server', 'SERVER', 'Server.Example.COM', 'ser%76er', 'SER%56ER', 'a-b_c', 'a..b', 'a.', '.', '..',
  'localhost', 'LocalHost', 'ho st', 'ho%20st', 'ho<st', 'ho>st', 'ho^st', 'ho|st', 'ho@st', 'ho:st',
  'ho%st', 'ho%25st', 'ho%00st', 'ho%2Fst', 'ho%5Cst', 'ho%3Fst', 'ho%23st', 'ho[st', 'ho]st',
  'ho\u007Fst', 'ho\u0001st', 'ho*st', "ho'st", 'ho~st', 'ho$st', 'ho{st}', 'ho`st', 'ho=st',
  'c:', 'C|', 'c', 'h\u00e9st', 'xn--hst-bma', 'xn--a', 'a.xn--', 'XN--ZZ', '%E2%80%8B',
  // IPv4 in its numeric forms
  '127.0.0.1', '127.1', '0x7f.1', '0X7F.0.0.1', '0177.0.0.1', '2130706433', '0x7f000001',
  '017700000001', '1.2.3.4.', '1.2.3.4..', '1.2.3.256', '1.2.3.4.5', '4294967296', '0x', '09',
  '1.0x', 'a.1', '1.a', '%31%32%37.0.0.1', '127.0.0.1%2e', '0.0.0.0', '255.255.255.255',
  // IPv6 and its compression
  '[::1]', '[::]', '[0:0:0:0:0:0:0:1]', '[1:0:0:0:0:0:0:8]', '[1:0:0:2:0:0:0:8]', '[0:0:1:0:0:1:0:0]',
  '[1:0:1:0:1:0:1:0]', '[FE80::A:B]', '[::ffff:1.2.3.4]', '[::ffff:102:304]', '[1::2::3]', '[::1',
  '[::1]x', '[]', '[fe80::1%25eth0]', '[::1.2.3]', '[1:2:3:4:5:6:7:8:9]', '::1', 'fe80--1.ipv6-literal.net',
];
const uncCases = uncServers.map((server) => {
  try {
    const url = new URL(`file://${server}/share/x`);
    return { server, failure: false, host: url.host, href: url.href };
  } catch (e) {
    return { server, failure: true };
  }
});

const cases = read(inputs, ['href', 'protocol', 'host', 'pathname', 'search', 'hash']);

const out = path.join(__dirname, '..', 'testdata', 'whatwg_file_urls.json');
fs.writeFileSync(out, JSON.stringify({ generator: 'tests/tools/gen_whatwg_file_urls.js', cases, unc_servers: uncCases }, null, 1) + '\n');
console.log(`${cases.length} cases and ${uncCases.length} UNC servers written to ${out}`);

// Authorities of http and https URLs, written to ../testdata/whatwg_special_urls.json.
const specialInputs = [
  // slashes after the scheme
  'https://gw.example/v1', 'https:gw.example', 'https:/gw.example', 'https:///gw.example',
  'https:\\\\gw.example/v1', 'https:\\gw.example', 'https:/\\gw.example', 'https:\\/gw.example',
  'https:////gw.example/', 'HTTPS://GW.Example/', 'hTtPs://gw.example', 'https://gw.example.',
  'https://gw.example..', 'http://gw.example/', 'http:gw.example', 'http:\\\\gw.example',
  // IPv4 forms
  'https://0x7f.1/', 'https://127.1/', 'https://2130706433/', 'https://0177.0.0.1/', 'https://127.0.0.1./',
  'https://1.2.3.4.5/', 'https://1.2.3.256/', 'https://0x100000000/', 'https://4294967295/',
  'https://1.2.3.09/', 'https://%31%32%37.0.0.1/', 'https://127.0.0.1:443/',
  // names that end in a number
  'https://foo.0x10/', 'https://foo.1/', 'https://foo.1./', 'https://1.foo/', 'https://foo.0x/',
  'https://foo.09/', 'https://foo.1a/',
  // IPv6
  'https://[0:0::1]/', 'https://[::1]/', 'https://[::1]:8443/', 'https://[::ffff:127.0.0.1]/',
  'https://[0:0:0:0:0:0:0:1]/', 'https://[ABCD::EF]/', 'https://0:0::1/', 'https://[::1/',
  'https://[1::2::3]/', 'https://[fe80::1%25eth0]/', 'https://[::1]x/', 'https://[]/',
  // ports
  'https://gw.example:443/', 'https://gw.example:8443/', 'https://gw.example:65535/',
  'https://gw.example:65536/', 'https://gw.example:0x50/', 'https://gw.example:/',
  'https://gw.example:00443/', 'https://gw.example:0/', 'https://gw.example:8443x/',
  'https://gw.example: 8443/', 'http://gw.example:80/', 'https://gw.example:99999999999999999999/',
  'https://:443/',
  // credentials
  'https://user@gw.example/', 'https://:pw@gw.example/', 'https://user:@gw.example/',
  'https://@gw.example/', 'https://:@gw.example/', 'https://::@gw.example/', 'https://@@gw.example/',
  'https://a@b@gw.example/', 'https://gw.example@evil.example/', 'https://user@/', 'https://user@',
  'https://%40@gw.example/',
  // what ends an authority
  'https://evil.example\\@gw.example/', 'https://evil.example#@gw.example/',
  'https://evil.example?@gw.example/', 'https://gw.example?x', 'https://gw.example#x',
  'https://gw.example\\v1',
  // domain code points
  'https://gw%2Eexample/', 'https://GW%2eEXAMPLE/', 'https://gw%00.example/', 'https://gw .example/',
  'https://gw%20example/', 'https://gw_example/', 'https://gw*example/', 'https://gw%25example/',
  'https://gw%example/', 'https://gw<example/', 'https://gw^example/', 'https://gw|example/',
  'https://gw\u007Fexample/', 'https://xn--gw-example/', 'https://h\u00e9st/', 'https://h%C3%A9st/',
  // tabs, newlines and surrounding space
  ' https://gw.example ', 'https://gw\texample/', 'https://gw.example\n/', 'ht\ttps://gw.example/',
  '\u0001https://gw.example/\u0001', 'https://gw.ex\rample/',
  // not an authority
  'https:', 'https://', 'https:///', 'https:\\\\', 'https://?x', 'https://#x', 'gw.example',
  '//gw.example', 'https//gw.example', 'https;//gw.example', '1https://gw.example',
];

const specialCases = read(specialInputs, ['href', 'protocol', 'username', 'password', 'hostname', 'port']);

const specialOut = path.join(__dirname, '..', 'testdata', 'whatwg_special_urls.json');
fs.writeFileSync(specialOut,
  JSON.stringify({ generator: 'tests/tools/gen_whatwg_file_urls.js', cases: specialCases }, null, 1) + '\n');
console.log(`${specialCases.length} cases written to ${specialOut}`);
