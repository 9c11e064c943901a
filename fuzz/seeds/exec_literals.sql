INSERT INTO t (_key, n, s, r, b) VALUES ('c', 3, 'xyz', 1.5e3, true), ('d', 4, 'ab', .25, false)
UPDATE t SET r = 2E-2 WHERE s NOT LIKE 'x%'
?SELECT CONCAT(s, n, NULL, r, 1e+2) FROM t WHERE s NOT LIKE '_b' AND r > .1
?SELECT CONCAT() FROM t WHERE NOT s NOT LIKE 'a%' ORDER BY r
DELETE FROM t WHERE r < 5e-1 AND s NOT LIKE '%z%'
