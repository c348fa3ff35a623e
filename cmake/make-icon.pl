#!/usr/bin/perl
# Writes show.exe's icon: a 32x32 picture of the show itself, drawn here (a black
# screen, the warm band across its middle, lines of text in it that fade towards
# the band's edges), as a one-image .ico of 32-bit pixels.
#   make-icon.pl OUTPUT.ico
use strict;
use warnings;

my $out = shift or die "usage: make-icon.pl OUTPUT.ico\n";
my $size = 32;
my ($band_top, $band_bottom) = (8, 24);    # rows [top, bottom)
my @text_rows = (10, 11, 14, 15, 18, 19, 22);
my %text = map { $_ => 1 } @text_rows;
my $pi = 4 * atan2(1, 1);

my $pixels = '';
for my $row (reverse 0 .. $size - 1) {     # bottom-up, as a BMP is stored
  for my $col (0 .. $size - 1) {
    my ($r, $g, $b) = (0, 0, 0);
    if ($row >= $band_top && $row < $band_bottom) {
      my $t = ($row - $band_top) / ($band_bottom - $band_top - 1);
      ($r, $g, $b) = (200 - 80 * $t, 60 + 40 * $t, 40 + 120 * $t);
      # Centred lines of different lengths, brightest in the band's middle.
      my $half = 6 + ($row * 5) % 7;
      if ($text{$row} && abs($col - 15.5) < $half) {
        my $lift = 255 * sin($pi * ($row - $band_top + 0.5) / ($band_bottom - $band_top));
        ($r, $g, $b) = map { my $v = $_ + $lift; $v > 255 ? 255 : $v } ($r, $g, $b);
      }
    }
    $pixels .= pack('CCCC', int($b), int($g), int($r), 255);
  }
}
my $mask = "\0" x (4 * $size);             # 32 bits a row, all opaque
my $header = pack('VVVvvVVVVVV', 40, $size, 2 * $size, 1, 32, 0, length($pixels) + length($mask),
                  0, 0, 0, 0);
my $image = $header . $pixels . $mask;
my $file = pack('vvv', 0, 1, 1) . pack('CCCCvvVV', $size, $size, 0, 0, 1, 32, length($image), 22)
  . $image;
open(my $fh, '>:raw', "$out.tmp") or die "make-icon.pl: cannot write $out.tmp: $!\n";
print $fh $file;
close($fh) or die "make-icon.pl: cannot write $out.tmp: $!\n";
rename("$out.tmp", $out) or die "make-icon.pl: cannot write $out: $!\n";
