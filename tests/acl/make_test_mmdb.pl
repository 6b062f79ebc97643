#!/usr/bin/perl
# Writes the small country databases the GeoIP list tests read, into the
# folder given as the only argument:
#   country6.mmdb  an IPv6 tree that also holds IPv4 networks
#   country4.mmdb  an IPv4-only tree
# Documentation networks are used throughout, so the writer must be told not
# to drop reserved networks.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift @ARGV or die "usage: $0 <output folder>\n";

my %types = (
    country  => 'map',
    iso_code => 'utf8_string',
    names    => 'map',
    en       => 'utf8_string',
    note     => 'utf8_string',
);

sub country {
    my ($code, $name) = @_;
    return { country => { iso_code => $code, names => { en => $name } } };
}

sub write_tree {
    my ($file, $version, $networks) = @_;
    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version               => $version,
        record_size              => 24,
        database_type            => 'Veilgate-Test-Country',
        languages                => ['en'],
        description              => { en => 'veilgate test country database' },
        map_key_type_callback    => sub { $types{ $_[0] } },
        remove_reserved_networks => 0,
        ($version == 6 ? (alias_ipv6_to_ipv4 => 0) : ()),
    );
    for my $n (@$networks) {
        $tree->insert_network($n->[0], $n->[1]);
    }
    open my $fh, '>:raw', "$dir/$file" or die "cannot write $dir/$file: $!\n";
    $tree->write_tree($fh);
    close $fh or die "cannot close $dir/$file: $!\n";
}

# 192.0.2.0/24 US, 198.51.100.0/24 CA, 203.0.113.0/24 NL,
# 100.64.0.0/10 a record without any country, 2001:db8::/32 US,
# 2001:db8:ca::/48 CA; everything else (127.0.0.1 included) has no record.
write_tree('country6.mmdb', 6, [
    ['192.0.2.0/24',    country('US', 'United States')],
    ['198.51.100.0/24', country('CA', 'Canada')],
    ['203.0.113.0/24',  country('NL', 'Netherlands')],
    ['100.64.0.0/10',   { note => 'shared address space' }],
    ['2001:db8::/32',   country('US', 'United States')],
    ['2001:db8:ca::/48', country('CA', 'Canada')],
]);

write_tree('country4.mmdb', 4, [
    ['192.0.2.0/24',    country('US', 'United States')],
    ['198.51.100.0/24', country('CA', 'Canada')],
]);
