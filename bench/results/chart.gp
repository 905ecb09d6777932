set terminal pngcairo size 1800,800 font ',10'
set output 'chart.png'
set title 'TFTP servers on loopback: throughput, median MB/s (log scale) — 2026-12-25 02:47 UTC'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set logscale y
set yrange [0.1:*]
set termoption noenhanced
set ylabel 'MB/s'
set grid ytics
set key top left
set xtics rotate by -35 font ',8'
set bmargin 10
set rmargin 14
plot 'chart.dat' using 2:xtic(1) title 'ours' , 'chart.dat' using 3:xtic(1) title 'tftpd-hpa' , 'chart.dat' using 4:xtic(1) title 'atftpd' , 'chart.dat' using 5:xtic(1) title 'dnsmasq'
